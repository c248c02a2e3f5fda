/*
 * Base for work-loop event sources. It holds the owner, a type-erased action, an enabled flag, and
 * the attached work loop together with that loop's shared state. enable() wakes the loop through
 * that state. nextDeadline and checkForWork are defaults for sources with no timed or pending
 * work.
 */
#include <IOKit/IOEventSource.h>

#include <IOKit/IOWorkLoop.h>
#include <kern/Clock.h>

#include "WorkLoopState.h"

OSDefineMetaClassAndAbstractStructors(IOEventSource, OSObject)

bool IOEventSource::init(OSObject* owner, Action action)
{
    return initErased(owner, reinterpret_cast<ErasedAction>(action));
}

bool IOEventSource::initErased(OSObject* owner, ErasedAction action)
{
    if (!OSObject::init())
        return false;
    m_owner = owner;
    m_action = action;
    return true;
}

void IOEventSource::enable()
{
    m_enabled.store(true);
    signalWorkAvailable();
}

void IOEventSource::disable()
{
    m_enabled.store(false);
}

void IOEventSource::setWorkLoop(IOWorkLoop* workLoop)
{
    std::lock_guard guard(m_loopLock);
    m_workLoop.store(workLoop);
    // The loop's shared state is copied under m_loopLock so signalWorkAvailable can reach it
    // without the work loop object; a null loop detaches the source.
    m_loopState = workLoop ? workLoop->m_state : nullptr;
}

uint64_t IOEventSource::nextDeadline() const
{
    return kern::kNoDeadline;
}

void IOEventSource::checkForWork()
{
}

void IOEventSource::signalWorkAvailable()
{
    std::shared_ptr<kern::detail::WorkLoopState> state;
    {
        std::lock_guard guard(m_loopLock);
        // The shared_ptr copy keeps the state alive after the lock is dropped, so signal() runs
        // unlocked even if setWorkLoop detaches the source meanwhile.
        state = m_loopState;
    }
    if (state)
        state->signal();
}
