#pragma once
// Runs actions under a work loop's gate on the caller's thread (the audio family's way of
// serialising with its device's work loop). Add it to a work loop before use.

#include <IOKit/IOEventSource.h>

class IOCommandGate : public IOEventSource {
    OSDeclareDefaultStructors(IOCommandGate);

public:
    typedef IOReturn (*Action)(OSObject* owner, void* arg0, void* arg1, void* arg2, void* arg3);

    static IOCommandGate* commandGate(OSObject* owner, Action action = nullptr);
    virtual bool init(OSObject* owner, Action action = nullptr);

    // `action(owner, ...)` under the gate. kIOReturnNotReady before the gate is on a work loop,
    // kIOReturnNotPermitted while disabled, kIOReturnBadArgument for no action.
    IOReturn runAction(Action action, void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                       void* arg3 = nullptr);
    // The action given at creation.
    IOReturn runCommand(void* arg0 = nullptr, void* arg1 = nullptr, void* arg2 = nullptr,
                        void* arg3 = nullptr);
};
