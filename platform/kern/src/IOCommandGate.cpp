/*
 * Lets a client run a function through the work loop the gate is attached to. runAction checks the
 * gate's state, then passes the action, the owner and up to four arguments to
 * IOWorkLoop::runAction.
 */
#include <IOKit/IOCommandGate.h>

#include <IOKit/IOWorkLoop.h>

OSDefineMetaClassAndStructors(IOCommandGate, IOEventSource)

IOCommandGate* IOCommandGate::commandGate(OSObject* owner, Action action)
{
    IOCommandGate* gate = OSTypeAlloc(IOCommandGate);
    // A failed init releases the only reference, so the caller gets null.
    if (gate && !gate->init(owner, action)) {
        gate->release();
        return nullptr;
    }
    return gate;
}

bool IOCommandGate::init(OSObject* owner, Action action)
{
    // The action is stored type-erased; runCommand casts it back to Action.
    return initErased(owner, reinterpret_cast<ErasedAction>(action));
}

IOReturn IOCommandGate::runAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3)
{
    if (!action)
        return kIOReturnBadArgument;
    IOWorkLoop* workLoop = getWorkLoop();
    if (!workLoop)
        return kIOReturnNotReady;
    // The checks run in order: action, then work loop, then enabled. A detached and disabled gate
    // therefore reports kIOReturnNotReady.
    if (!isEnabled())
        return kIOReturnNotPermitted;
    return workLoop->runAction(action, m_owner, arg0, arg1, arg2, arg3);
}

IOReturn IOCommandGate::runCommand(void* arg0, void* arg1, void* arg2, void* arg3)
{
    return runAction(reinterpret_cast<Action>(m_action), arg0, arg1, arg2, arg3);
}
