// The C calls of CFRunLoop.h and the file-descriptor source of ZelkCFExtensions.h.

#include "RunLoop.h"
#include "String.h"

#include <CoreFoundation/ZelkCFExtensions.h>

namespace {

ZelkCFRunLoop* loop_of(CFRunLoopRef rl)
{
    // Yields a null pointer only as cf::as decides; the callers below dereference the result
    // without checking.
    return cf::as<ZelkCFRunLoop>(rl);
}

ZelkCFRunLoopSource& source_of(CFRunLoopSourceRef source)
{
    return *cf::as<ZelkCFRunLoopSource>(source);
}

ZelkCFRunLoopObserver& observer_of(CFRunLoopObserverRef observer)
{
    return *cf::as<ZelkCFRunLoopObserver>(observer);
}

} // namespace

CFStringRef ZelkCFRunLoopDefaultMode(void)
{
    // Created once on first call, with the thread-safe initialisation of a function-local static.
    // Every call returns the same string.
    static const CFStringRef name = ZelkCFStringMakeConstant(cf::kDefaultModeName);
    return name;
}

CFStringRef ZelkCFRunLoopCommonModes(void)
{
    static const CFStringRef name = ZelkCFStringMakeConstant(cf::kCommonModesName);
    return name;
}

CFTypeID CFRunLoopGetTypeID(void)
{
    return cf::kTypeRunLoop;
}

CFTypeID CFRunLoopSourceGetTypeID(void)
{
    return cf::kTypeRunLoopSource;
}

CFTypeID CFRunLoopObserverGetTypeID(void)
{
    return cf::kTypeRunLoopObserver;
}

CFRunLoopRef CFRunLoopGetCurrent(void)
{
    return cf::current_run_loop();
}

CFStringRef CFRunLoopCopyCurrentMode(CFRunLoopRef rl)
{
    auto mode = loop_of(rl)->current_mode();
    // Null when no run is in progress. Otherwise it is a new string from make_string, which
    // RunLoop.cpp adopts elsewhere, so the caller owns one reference.
    return mode ? cf::make_string(*mode) : nullptr;
}

void CFRunLoopRun(void)
{
    ZelkCFRunLoop* loop = cf::current_run_loop();
    assert(loop);
    CFRunLoopRunResult result;
    do {
        // 1e10 seconds stands for no deadline. A TimedOut or HandledSource result starts another
        // run, so this returns only after CFRunLoopStop or when the default mode has no valid
        // sources.
        result = loop->run(cf::kDefaultModeName, 1.0e10, false);
    } while (result != kCFRunLoopRunStopped && result != kCFRunLoopRunFinished);
}

CFRunLoopRunResult CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    ZelkCFRunLoop* loop = cf::current_run_loop();
    assert(loop);
    // Passing the common-modes name returns Finished at once, because run refuses it.
    return loop->run(cf::string_of(mode), seconds, returnAfterSourceHandled);
}

void CFRunLoopStop(CFRunLoopRef rl)
{
    loop_of(rl)->stop();
}

void CFRunLoopWakeUp(CFRunLoopRef rl)
{
    loop_of(rl)->wake();
}

void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode)
{
    loop_of(rl)->add_source(source_of(source), cf::string_of(mode));
}

void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode)
{
    loop_of(rl)->remove_source(source_of(source), cf::string_of(mode));
}

Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFStringRef mode)
{
    return loop_of(rl)->contains_source(source_of(source), cf::string_of(mode));
}

void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode)
{
    loop_of(rl)->add_observer(observer_of(observer), cf::string_of(mode));
}

void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFStringRef mode)
{
    loop_of(rl)->remove_observer(observer_of(observer), cf::string_of(mode));
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex order, CFRunLoopSourceContext* context)
{
    // A null context or any version other than 0 gives nullptr. The context is copied into the new
    // source.
    if (!context || context->version != 0)
        return nullptr;
    return new ZelkCFRunLoopSource(order, *context);
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    ZelkCFRunLoopSource& signalled = source_of(source);
    assert(signalled.m_kind == ZelkCFRunLoopSource::Kind::Signalled);
    // Signalling an invalidated source does nothing, so it will not be performed again.
    if (signalled.is_valid())
        signalled.signal();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    cf::invalidate_source(source_of(source));
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source)
{
    return source_of(source).is_valid();
}

CFIndex CFRunLoopSourceGetOrder(CFRunLoopSourceRef source)
{
    return source_of(source).m_order;
}

CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef, CFOptionFlags activities, Boolean repeats, CFIndex order,
    CFRunLoopObserverCallBack callout, CFRunLoopObserverContext* context)
{
    // An observer's context may be null, unlike a source's. A missing callout or a nonzero version
    // gives nullptr.
    if (!callout || (context && context->version != 0))
        return nullptr;
    // A null context becomes a zeroed one, so no retain or release callback is called for it.
    CFRunLoopObserverContext copy = context ? *context : CFRunLoopObserverContext {};
    return new ZelkCFRunLoopObserver(activities, repeats, order, callout, copy);
}

void CFRunLoopObserverInvalidate(CFRunLoopObserverRef observer)
{
    cf::invalidate_observer(observer_of(observer));
}

Boolean CFRunLoopObserverIsValid(CFRunLoopObserverRef observer)
{
    return observer_of(observer).is_valid();
}

CFRunLoopSourceRef ZelkCFRunLoopSourceCreateWithFileDescriptor(CFAllocatorRef, int fd, CFIndex order,
    ZelkCFFileDescriptorCallBack callout, const ZelkCFFileDescriptorContext* context)
{
    // A negative descriptor is refused here. A descriptor closed later shows up as POLLNVAL and
    // invalidates the source during a run.
    if (fd < 0 || !callout || (context && context->version != 0))
        return nullptr;
    ZelkCFFileDescriptorContext copy = context ? *context : ZelkCFFileDescriptorContext {};
    return new ZelkCFRunLoopSource(order, fd, callout, copy);
}
