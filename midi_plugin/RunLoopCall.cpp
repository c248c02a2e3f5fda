#include "RunLoopCall.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Shared by the caller and the source, so a caller that gave up leaves nothing dangling.
struct PendingCall {
    std::function<void()> function;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool cancelled = false;
    bool done = false;
};

const void* RetainCall(const void* info)
{
    // The source holds its own reference for as long as it lives.
    return new std::shared_ptr<PendingCall>(*static_cast<const std::shared_ptr<PendingCall>*>(info));
}

void ReleaseCall(const void* info)
{
    delete static_cast<const std::shared_ptr<PendingCall>*>(info);
}

void PerformCall(void* info)
{
    PendingCall& call = **static_cast<std::shared_ptr<PendingCall>*>(info);
    std::unique_lock<std::mutex> lock(call.mutex);
    if (call.cancelled || call.done)
        return;
    // Held while the function runs: a caller timing out waits for it rather than leave it
    // running past the caller's frame.
    call.function();
    call.done = true;
    call.done_changed.notify_all();
}

} // namespace

bool RunOnRunLoop(CFRunLoopRef loop, const std::function<void()>& function, std::chrono::milliseconds limit)
{
    if (!loop)
        return false;
    if (loop == CFRunLoopGetCurrent()) {
        function();
        return true;
    }
    auto call = std::make_shared<PendingCall>();
    call->function = function;
    CFRunLoopSourceContext context = {};
    context.info = &call;
    context.retain = RetainCall;
    context.release = ReleaseCall;
    context.perform = PerformCall;
    CFRunLoopSourceRef source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
    if (!source)
        return false;
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source);
    CFRunLoopWakeUp(loop);
    bool ran = false;
    {
        std::unique_lock<std::mutex> lock(call->mutex);
        ran = call->done_changed.wait_for(lock, limit, [&] { return call->done; });
        call->cancelled = !ran;
    }
    CFRunLoopSourceInvalidate(source);
    CFRelease(source);
    return ran;
}
