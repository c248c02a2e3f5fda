/*
 * Wraps a run-loop source's client callbacks. It holds a retained reference to the client's info
 * pointer for the source's lifetime and forwards the perform, schedule, cancel and descriptor
 * callouts to it.
 */
#include "RunLoopSource.h"

#include "RunLoop.h"

ZelkCFRunLoopSource::ZelkCFRunLoopSource(CFIndex order, const CFRunLoopSourceContext& context)
    : m_kind(Kind::Signalled)
    , m_order(order)
    , m_fd(-1)
    , m_context(context)
{
    if (m_context.retain)
        m_context.info = const_cast<void*>(m_context.retain(m_context.info));
}

ZelkCFRunLoopSource::ZelkCFRunLoopSource(CFIndex order, int fd, ZelkCFFileDescriptorCallBack callout,
    const ZelkCFFileDescriptorContext& context)
    : m_kind(Kind::FileDescriptor)
    , m_order(order)
    , m_fd(fd)
    , m_fd_callout(callout)
{
    // Only info, retain and release come from the descriptor context. Perform, schedule and cancel
    // stay null from the member's empty initialiser, so those callouts do nothing for a descriptor
    // source.
    m_context.info = context.info;
    m_context.retain = context.retain;
    m_context.release = context.release;
    if (m_context.retain)
        m_context.info = const_cast<void*>(m_context.retain(m_context.info));
}

ZelkCFRunLoopSource::~ZelkCFRunLoopSource()
{
    if (m_context.release)
        m_context.release(m_context.info);
}

void ZelkCFRunLoopSource::perform()
{
    if (m_context.perform)
        m_context.perform(m_context.info);
}

void ZelkCFRunLoopSource::fire_descriptor()
{
    m_fd_callout(this, m_fd, m_context.info);
}

void ZelkCFRunLoopSource::scheduled(CFRunLoopRef loop, CFStringRef mode)
{
    if (m_context.schedule)
        m_context.schedule(m_context.info, loop, mode);
}

void ZelkCFRunLoopSource::cancelled(CFRunLoopRef loop, CFStringRef mode)
{
    if (m_context.cancel)
        m_context.cancel(m_context.info, loop, mode);
}
