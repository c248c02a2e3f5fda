#pragma once
// A thread plus a gate. Everything a work loop runs (runAction actions, timer actions, command
// gate actions) runs under its gate, one at a time. The gate is recursive for the thread that
// holds it: an action may call runAction on its own work loop again.
//
// runAction runs on the caller's thread (after taking the gate); event sources' work runs on
// the work loop's own thread. Releasing the last reference stops the thread.

#include <IOKit/IOEventSource.h>
#include <IOKit/IOReturn.h>
#include <libkern/c++/OSObject.h>

#include <memory>

class IOWorkLoop : public OSObject {
    OSDeclareDefaultStructors(IOWorkLoop);

public:
    typedef IOReturn (*Action)(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

    // A started work loop, retained for the caller; null on failure.
    static IOWorkLoop* workLoop();
    bool init() override;

    // Runs `action(target, arg0..arg3)` under the gate on the calling thread and returns its
    // result. Blocks while another thread holds the gate.
    IOReturn runAction(Action action, OSObject* target, void* arg0 = nullptr, void* arg1 = nullptr,
                       void* arg2 = nullptr, void* arg3 = nullptr);

    // Retains the source and starts serving it. kIOReturnBadArgument for null or a source that
    // belongs to another work loop.
    IOReturn addEventSource(IOEventSource* source);
    // Takes the gate (so the source's work is not running), stops serving and releases it.
    IOReturn removeEventSource(IOEventSource* source);

    void closeGate(); // recursive
    void openGate();
    bool tryCloseGate();
    bool inGate() const;   // the calling thread holds the gate
    bool onThread() const; // the calling thread is this work loop's thread

    // Wakes the thread to look at its sources again. Any thread, never blocks for long.
    void signalWorkAvailable();

protected:
    void free() override;

private:
    friend class IOEventSource;
    // The thread's body: sleeps until a source's deadline or a signal, then runs due work.
    static void serve(const std::shared_ptr<kern::detail::WorkLoopState>& state);
    // Shared with the thread (and the sources) so the thread can end safely, also when the last
    // reference goes inside one of this work loop's own actions.
    std::shared_ptr<kern::detail::WorkLoopState> m_state;
};
