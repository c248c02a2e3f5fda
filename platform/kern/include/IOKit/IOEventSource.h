#pragma once
// Something that does work on a work loop's thread, under its gate (timers, command gates).
// An event source belongs to at most one work loop, which holds a reference on it from
// addEventSource to removeEventSource.

#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

#include <atomic>
#include <memory>
#include <mutex>

class IOWorkLoop;
namespace kern::detail {
struct WorkLoopState;
}

class IOEventSource : public OSObject {
    OSDeclareAbstractStructors(IOEventSource);

public:
    typedef void (*Action)(OSObject* owner, ...);

    virtual bool init(OSObject* owner, Action action = nullptr);

    virtual void enable();
    virtual void disable();
    bool isEnabled() const { return m_enabled.load(); }

    IOWorkLoop* getWorkLoop() const { return m_workLoop.load(); }
    OSObject* getOwner() const { return m_owner; }

protected:
    friend class IOWorkLoop;

    // Called by the work loop on add/remove (null).
    virtual void setWorkLoop(IOWorkLoop* workLoop);
    // The kernel-clock time at which checkForWork() must run next; kern::kNoDeadline if none.
    // Called on the work loop's thread without the gate; must not block.
    virtual uint64_t nextDeadline() const;
    // Does the due work. Called on the work loop's thread with the gate held.
    virtual void checkForWork();
    // Wakes the work loop's thread so it re-reads nextDeadline(). Any thread, never blocks.
    void signalWorkAvailable();

    // The subclass's action, stored type-erased; each subclass casts it back to its own type.
    using ErasedAction = void (*)();
    bool initErased(OSObject* owner, ErasedAction action);

    OSObject* m_owner = nullptr; // not retained (the owner holds the source)
    ErasedAction m_action = nullptr;

private:
    std::atomic<bool> m_enabled{true};
    std::atomic<IOWorkLoop*> m_workLoop{nullptr};
    // The work loop's thread state, kept alive here so a signal from another thread never
    // touches a work loop that is going away.
    mutable std::mutex m_loopLock;
    std::shared_ptr<kern::detail::WorkLoopState> m_loopState;
};
