#pragma once
// One-shot timer on a work loop. The action runs on the work loop's thread, under its gate,
// once the kernel clock reaches the deadline. Arming and cancelling work from any thread and
// never block (also while the work loop is busy in a long action): a timer that comes due then
// fires when the gate is free. Arming again before it fires replaces the deadline, so several
// arms may give one firing.

#include <IOKit/IOEventSource.h>

#include <atomic>

class IOTimerEventSource : public IOEventSource {
    OSDeclareDefaultStructors(IOTimerEventSource);

public:
    typedef void (*Action)(OSObject* owner, IOTimerEventSource* sender);

    // A new timer for `owner` (not retained), retained for the caller; add it to a work loop.
    static IOTimerEventSource* timerEventSource(OSObject* owner, Action action = nullptr);
    virtual bool init(OSObject* owner, Action action = nullptr);

    IOReturn setTimeoutUS(UInt32 microseconds);
    IOReturn setTimeoutMS(UInt32 milliseconds);
    IOReturn setTimeout(UInt32 interval, UInt32 scaleFactor); // interval * scaleFactor ns
    IOReturn setTimeout(UInt64 nanoseconds);
    // Arms for an absolute kernel-clock time (ns).
    IOReturn wakeAtTime(UInt64 deadlineNanoseconds);
    // Disarms; a firing already running is not waited for.
    void cancelTimeout();
    // disable() also cancels a pending timeout, as on the original platform.
    void disable() override;

    bool isArmed() const { return m_deadline.load() != UINT64_MAX; }

protected:
    uint64_t nextDeadline() const override;
    void checkForWork() override;

private:
    std::atomic<uint64_t> m_deadline{UINT64_MAX};
};

// Scale factors for setTimeout(interval, scale).
enum {
    kNanosecondScale = 1,
    kMicrosecondScale = 1000,
    kMillisecondScale = 1000 * 1000,
    kSecondScale = 1000 * 1000 * 1000,
};
