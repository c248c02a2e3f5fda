/*
 * Turns relative timeouts into absolute nanosecond deadlines held in one atomic, with kNoDeadline
 * meaning unarmed. nextDeadline exposes that value, and arming signals that work is available.
 * checkForWork claims an expired deadline with a compare-exchange before it calls the action with
 * the owner.
 */
#include <IOKit/IOTimerEventSource.h>

#include <kern/Clock.h>

OSDefineMetaClassAndStructors(IOTimerEventSource, IOEventSource)

IOTimerEventSource* IOTimerEventSource::timerEventSource(OSObject* owner, Action action)
{
    IOTimerEventSource* timer = OSTypeAlloc(IOTimerEventSource);
    if (timer && !timer->init(owner, action)) {
        timer->release();
        return nullptr;
    }
    return timer;
}

bool IOTimerEventSource::init(OSObject* owner, Action action)
{
    return initErased(owner, reinterpret_cast<ErasedAction>(action));
}

IOReturn IOTimerEventSource::setTimeoutUS(UInt32 microseconds)
{
    // Widening to 64 bits before scaling keeps a large 32-bit interval from wrapping; the other
    // scaled setters do the same.
    return setTimeout(UInt64(microseconds) * kMicrosecondScale);
}

IOReturn IOTimerEventSource::setTimeoutMS(UInt32 milliseconds)
{
    return setTimeout(UInt64(milliseconds) * kMillisecondScale);
}

IOReturn IOTimerEventSource::setTimeout(UInt32 interval, UInt32 scaleFactor)
{
    return setTimeout(UInt64(interval) * scaleFactor);
}

IOReturn IOTimerEventSource::setTimeout(UInt64 nanoseconds)
{
    return wakeAtTime(kern::deadline_after(nanoseconds));
}

IOReturn IOTimerEventSource::wakeAtTime(UInt64 deadlineNanoseconds)
{
    if (!m_action)
        return kIOReturnNoResources;
    // kNoDeadline means "not armed"; the latest representable time stands in for it.
    m_deadline.store(deadlineNanoseconds == kern::kNoDeadline ? kern::kNoDeadline - 1 : deadlineNanoseconds);
    signalWorkAvailable();
    return kIOReturnSuccess;
}

void IOTimerEventSource::cancelTimeout()
{
    // Cancelling does not signal; a later checkForWork just sees kNoDeadline and returns.
    m_deadline.store(kern::kNoDeadline);
}

void IOTimerEventSource::disable()
{
    // Cancelling first means a stale deadline cannot fire once the source is enabled again.
    cancelTimeout();
    IOEventSource::disable();
}

uint64_t IOTimerEventSource::nextDeadline() const
{
    return m_deadline.load();
}

void IOTimerEventSource::checkForWork()
{
    // Claim the firing: a re-arm or cancel since the deadline was read wins over this firing.
    uint64_t deadline = m_deadline.load();
    if (deadline == kern::kNoDeadline || deadline > kern::now_ns())
        return;
    // If the deadline changed after it was loaded, this firing is dropped. After a successful
    // claim the timer is unarmed, so a disabled source loses the firing without running the
    // action.
    if (!m_deadline.compare_exchange_strong(deadline, kern::kNoDeadline))
        return;
    if (isEnabled() && m_action)
        reinterpret_cast<Action>(m_action)(m_owner, this);
}
