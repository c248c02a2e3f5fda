/*
 * Tests the run loop: eventfd-backed file-descriptor sources, version-0 signalled sources,
 * activity observers, modes, stopping, time limits on a manual user clock, and cleanup when a
 * loop's thread ends. Probe records fd-source callouts under a mutex so another thread can wait on
 * them. ActivityLog records observer activities in order. LoopThread runs a loop on its own thread
 * after a setup callback. Tests that use the calling thread's loop remove what they added, because
 * CFRunLoopGetCurrent hands back the same loop each time.
 */
#include "LoopThread.h"

#include "cf/ManualClock.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/ZelkCFExtensions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

class EventFd {
public:
    // The counter starts at zero, so the descriptor is not readable until post; EFD_NONBLOCK keeps
    // the drain read in on_readable from blocking.
    EventFd() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { }
    ~EventFd() { ::close(m_fd); }
    int fd() const { return m_fd; }
    void post() const
    {
        uint64_t one = 1;
        // An eventfd write must be exactly 8 bytes; it adds 1 to the counter and makes the
        // descriptor readable.
        EXPECT_EQ(::write(m_fd, &one, sizeof one), ssize_t(sizeof one));
    }

private:
    int m_fd;
};

// What a file-descriptor source saw. Its callback drains the eventfd, counts, notes the
// thread, and runs an optional hook.
struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    std::thread::id thread;
    std::function<void(CFRunLoopSourceRef)> hook;

    // Gives up after 10 seconds and returns false, so a missing callout fails an ASSERT instead of
    // hanging the test.
    bool wait_calls(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return calls >= count; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

// Reading the 8-byte counter resets it to zero, so one callout consumes every post made before it.
// The hook runs after the lock is released, so it may stop, invalidate or nest the loop without
// holding the mutex.
void on_readable(CFRunLoopSourceRef source, int fd, void* info)
{
    uint64_t value;
    ssize_t got = ::read(fd, &value, sizeof value);
    (void)got;
    auto* probe = static_cast<Probe*>(info);
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        ++probe->calls;
        probe->thread = std::this_thread::get_id();
    }
    probe->changed.notify_all();
    if (probe->hook)
        probe->hook(source);
}

CFRunLoopSourceRef make_fd_source(const EventFd& event, Probe& probe, CFIndex order = 0)
{
    // Version 0 with null retain and release: the source does not own the probe, so the probe must
    // outlive the source.
    ZelkCFFileDescriptorContext context { 0, &probe, nullptr, nullptr };
    return ZelkCFRunLoopSourceCreateWithFileDescriptor(kCFAllocatorDefault, event.fd(), order, on_readable, &context);
}

// Records activities (and, through `log`, anything else) in order.
struct ActivityLog {
    std::vector<std::string> entries;
};

// Any activity without a name here, for example one not listed, is logged as "?" and makes an
// expected list fail to match.
std::string activity_name(CFRunLoopActivity activity)
{
    switch (activity) {
    case kCFRunLoopEntry: return "entry";
    case kCFRunLoopBeforeSources: return "before-sources";
    case kCFRunLoopBeforeWaiting: return "before-waiting";
    case kCFRunLoopAfterWaiting: return "after-waiting";
    case kCFRunLoopExit: return "exit";
    default: return "?";
    }
}

void log_activity(CFRunLoopObserverRef, CFRunLoopActivity activity, void* info)
{
    static_cast<ActivityLog*>(info)->entries.push_back(activity_name(activity));
}

CFRunLoopObserverRef make_logging_observer(ActivityLog& log, CFOptionFlags activities, bool repeats = true,
    CFIndex order = 0)
{
    // The log is not retained, so it must outlive the observer.
    CFRunLoopObserverContext context { 0, &log, nullptr, nullptr, nullptr };
    return CFRunLoopObserverCreate(kCFAllocatorDefault, activities, repeats, order, log_activity, &context);
}

// Lets another thread wait until the loop reaches the observed activity.
void raise_latch(CFRunLoopObserverRef, CFRunLoopActivity, void* info)
{
    static_cast<Latch*>(info)->raise();
}

TEST(RunLoop, FdSourceFiresOnTheLoopThreadEachTimeItsDescriptorIsReadable)
{
    EventFd event;
    Probe probe;
    CFRunLoopSourceRef source = make_fd_source(event, probe);
    {
        LoopThread thread([&](CFRunLoopRef loop) { CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode); });
        // Waits for each callout before posting again; three posts made at once would be drained
        // by a single read and give one call.
        for (int i = 1; i <= 3; ++i) {
            event.post();
            ASSERT_TRUE(probe.wait_calls(i));
        }
        EXPECT_EQ(probe.thread, thread.id());
        EXPECT_EQ(probe.count(), 3);
        CFRunLoopStop(thread.loop());
        EXPECT_TRUE(thread.wait_returned());
    }
    // The loop let go of the source when its thread ended.
    EXPECT_EQ(CFGetRetainCount(source), 1);
    CFRelease(source);
}

TEST(RunLoop, StopFromAnotherThreadEndsRunAndTheModeIsSeenMeanwhile)
{
    EventFd idle;
    Probe probe;
    // This source is never posted; it only gives the loop something to wait on, so the run does
    // not finish at once.
    CFRunLoopSourceRef source = make_fd_source(idle, probe);
    Latch entered;
    CFRunLoopObserverContext context { 0, &entered, nullptr, nullptr, nullptr };
    CFRunLoopObserverRef observer =
        CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry, true, 0, raise_latch, &context);

    LoopThread thread([&](CFRunLoopRef loop) {
        CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);
        CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    });
    // The mode is asked for only after entry, when the loop is surely running.
    ASSERT_TRUE(entered.wait());
    CFStringRef mode = CFRunLoopCopyCurrentMode(thread.loop());
    ASSERT_NE(mode, nullptr);
    EXPECT_TRUE(CFEqual(mode, kCFRunLoopDefaultMode));
    CFRelease(mode);

    CFRunLoopStop(thread.loop());
    ASSERT_TRUE(thread.wait_returned());
    // Once the run has returned, the loop has no current mode.
    EXPECT_EQ(CFRunLoopCopyCurrentMode(thread.loop()), nullptr);
    EXPECT_EQ(probe.count(), 0);
    CFRelease(observer);
    CFRelease(source);
}

TEST(RunLoop, RunReturnsAtOnceWithoutSourcesAndTellsNoObserver)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(CFRunLoopGetCurrent(), loop);
    ActivityLog log;
    CFRunLoopObserverRef observer = make_logging_observer(log, kCFRunLoopAllActivities);
    CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);

    // With nothing in the mode, both runs return before entry, so even the entry activity reaches
    // no observer.
    CFRunLoopRun();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunFinished);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(CFRunLoopCopyCurrentMode(loop), nullptr);

    CFRunLoopRemoveObserver(loop, observer, kCFRunLoopDefaultMode);
    CFRelease(observer);
}

TEST(RunLoop, RunInModeResults)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    EventFd event;
    Probe probe;
    CFRunLoopSourceRef source = make_fd_source(event, probe);
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    ActivityLog log;
    // A before-waiting observer shows whether a zero-time run ever waited.
    CFRunLoopObserverRef observer = make_logging_observer(log, kCFRunLoopBeforeWaiting);
    CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);

    // No time: one look, no waiting.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(probe.count(), 0);

    // A ready source is handled in that one look too.
    event.post();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(probe.count(), 1);

    event.post();
    // returnAfterSourceHandled is true, so the run returns right after the callout instead of
    // waiting out the 10 seconds.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(probe.count(), 2);

    // Stopping from inside the callout makes the run return kCFRunLoopRunStopped.
    probe.hook = [&](CFRunLoopSourceRef) { CFRunLoopStop(loop); };
    event.post();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunStopped);
    EXPECT_EQ(probe.count(), 3);

    // A stop while the loop is not running is not kept for the next run.
    CFRunLoopStop(loop);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);

    CFStringRef other = CFSTR("other");
    // The other mode holds nothing, and running in the common-modes marker finds nothing either;
    // both finish at once.
    EXPECT_EQ(CFRunLoopRunInMode(other, 10.0, false), kCFRunLoopRunFinished);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopCommonModes, 10.0, false), kCFRunLoopRunFinished);

    CFRunLoopRemoveObserver(loop, observer, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRelease(observer);
    CFRelease(source);
}

// Counts the loop's waits and raises `second` at the second one.
struct WaitCounter {
    // Atomic because the observer runs on the loop thread.
    std::atomic<int> waits { 0 };
    Latch second;
};

void count_wait(CFRunLoopObserverRef, CFRunLoopActivity, void* info)
{
    auto* counter = static_cast<WaitCounter*>(info);
    // The pre-increment equals 2 exactly once, so the latch is raised once.
    if (++counter->waits == 2)
        counter->second.raise();
}

TEST(RunLoop, TimeLimitIsMeasuredOnTheUserClock)
{
    cf::ManualClock clock(5'000);
    cf::ScopedUserClock installed(clock);
    EventFd idle;
    Probe probe;
    CFRunLoopSourceRef source = make_fd_source(idle, probe);
    WaitCounter counter;
    CFRunLoopObserverContext context { 0, &counter, nullptr, nullptr, nullptr };
    CFRunLoopObserverRef observer =
        CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopBeforeWaiting, true, 0, count_wait, &context);
    // Written on the loop thread and read only after wait_returned.
    CFRunLoopRunResult result = 0;

    LoopThread thread(
        [&](CFRunLoopRef loop) {
            CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
            CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);
        },
        [&](CFRunLoopRef) { result = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 20.0, false); });

    // Waits until the clock has one waiter, so the advances below happen while the loop is
    // blocked.
    ASSERT_TRUE(clock.wait_for_waiting(1, 10s));
    // Short of the limit: the loop looks at the time and waits again.
    clock.advance_ns(19'999'999'999);
    ASSERT_TRUE(counter.second.wait());
    // A zero timeout checks that the run has not returned, without blocking.
    EXPECT_FALSE(thread.wait_returned(0ms));

    // Brings the elapsed time to exactly 20 s, so the run ends with kCFRunLoopRunTimedOut.
    clock.advance_ns(1);
    ASSERT_TRUE(thread.wait_returned());
    EXPECT_EQ(result, kCFRunLoopRunTimedOut);
    CFRelease(observer);
    CFRelease(source);
}

TEST(RunLoop, ObserversSeeEachActivityInOrder)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    EventFd event;
    Probe probe;
    CFRunLoopSourceRef source = make_fd_source(event, probe);
    ActivityLog log;
    probe.hook = [&](CFRunLoopSourceRef) { log.entries.push_back("source"); };
    CFRunLoopObserverRef all = make_logging_observer(log, kCFRunLoopAllActivities, true, 0);
    // Lower order first; a one-shot observer is called once and then invalid.
    CFRunLoopObserverRef once = make_logging_observer(log, kCFRunLoopEntry, false, -1);
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopAddObserver(loop, all, kCFRunLoopDefaultMode);
    // Common modes include the default mode, so once sees this run's entry.
    CFRunLoopAddObserver(loop, once, kCFRunLoopCommonModes);

    event.post();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true), kCFRunLoopRunHandledSource);
    // once has order -1, so it logs the first entry ahead of all. The fd callout comes only after
    // the wait, and the run then exits because a source was handled.
    EXPECT_EQ(log.entries, (std::vector<std::string> { "entry", "entry", "before-sources", "before-waiting",
                               "after-waiting", "source", "exit" }));
    EXPECT_FALSE(CFRunLoopObserverIsValid(once));

    log.entries.clear();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    // With no time there is no wait, and once, now invalid, logs nothing.
    EXPECT_EQ(log.entries, (std::vector<std::string> { "entry", "before-sources", "exit" }));

    CFRunLoopRemoveObserver(loop, all, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRelease(once);
    CFRelease(all);
    CFRelease(source);
}

TEST(RunLoop, SourceInvalidatedByAnEarlierCalloutOfTheSamePassIsNotCalled)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    EventFd first_event, second_event;
    Probe first, second;
    // second gets order 1 and first gets order 0, so first's callout runs earlier in the pass even
    // though second is added first.
    CFRunLoopSourceRef second_source = make_fd_source(second_event, second, 1);
    first.hook = [&](CFRunLoopSourceRef) { CFRunLoopSourceInvalidate(second_source); };
    CFRunLoopSourceRef first_source = make_fd_source(first_event, first, 0);
    CFRunLoopAddSource(loop, second_source, kCFRunLoopDefaultMode);
    CFRunLoopAddSource(loop, first_source, kCFRunLoopDefaultMode);

    first_event.post();
    second_event.post();
    // Both descriptors are readable in the same pass; first's hook invalidates second before
    // second's turn comes.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(first.count(), 1);
    EXPECT_EQ(second.count(), 0);
    EXPECT_FALSE(CFRunLoopSourceIsValid(second_source));
    EXPECT_FALSE(CFRunLoopContainsSource(loop, second_source, kCFRunLoopDefaultMode));
    // Invalidation also dropped the loop's reference.
    EXPECT_EQ(CFGetRetainCount(second_source), 1);

    // Adding an invalid source does nothing.
    CFRunLoopAddSource(loop, second_source, kCFRunLoopDefaultMode);
    EXPECT_FALSE(CFRunLoopContainsSource(loop, second_source, kCFRunLoopDefaultMode));
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(second.count(), 0);

    CFRunLoopRemoveSource(loop, first_source, kCFRunLoopDefaultMode);
    CFRelease(first_source);
    CFRelease(second_source);
}

TEST(RunLoop, LastSourceTakenAwayFromAnotherThreadEndsRun)
{
    const struct {
        const char* name;
        void (*take_away)(CFRunLoopRef, CFRunLoopSourceRef);
    } cases[] = {
        { "invalidate", [](CFRunLoopRef, CFRunLoopSourceRef source) { CFRunLoopSourceInvalidate(source); } },
        { "remove", [](CFRunLoopRef loop, CFRunLoopSourceRef source) {
             // The source was added through common modes, so it is removed through them too.
             CFRunLoopRemoveSource(loop, source, kCFRunLoopCommonModes);
         } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventFd event;
        Probe probe;
        CFRunLoopSourceRef source = make_fd_source(event, probe);
        Latch entered;
        CFRunLoopObserverContext context { 0, &entered, nullptr, nullptr, nullptr };
        CFRunLoopObserverRef observer =
            CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry, true, 0, raise_latch, &context);
        {
            LoopThread thread([&](CFRunLoopRef loop) {
                CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);
                CFRunLoopAddSource(loop, source, kCFRunLoopCommonModes);
            });
            ASSERT_TRUE(entered.wait());
            // Once the running mode has no source left, the run ends; the entry observer alone
            // does not keep it going.
            c.take_away(thread.loop(), source);
            EXPECT_TRUE(thread.wait_returned());
            // Posting after the run has ended must not reach the callout.
            event.post();
            EXPECT_FALSE(CFRunLoopContainsSource(thread.loop(), source, kCFRunLoopDefaultMode));
        }
        EXPECT_EQ(probe.count(), 0);
        EXPECT_EQ(CFGetRetainCount(source), 1);
        CFRelease(observer);
        CFRelease(source);
    }
}

TEST(RunLoop, ModesDecideWhichSourcesFire)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFStringRef other = CFSTR("other");
    EventFd common_event, other_event;
    Probe common, only_other;
    CFRunLoopSourceRef common_source = make_fd_source(common_event, common);
    CFRunLoopSourceRef other_source = make_fd_source(other_event, only_other);
    CFRunLoopAddSource(loop, common_source, kCFRunLoopCommonModes);
    CFRunLoopAddSource(loop, other_source, other);
    EXPECT_TRUE(CFRunLoopContainsSource(loop, common_source, kCFRunLoopDefaultMode));
    // other is not a common mode, so a common-mode source is not in it.
    EXPECT_FALSE(CFRunLoopContainsSource(loop, common_source, other));

    common_event.post();
    other_event.post();
    // Only the default-mode source fires; other_event stays readable for the next run.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(common.count(), 1);
    EXPECT_EQ(only_other.count(), 0);

    common_event.post();
    // The earlier post to other_event fires now; the new post to common_event fires nothing,
    // because common_source is not in other.
    EXPECT_EQ(CFRunLoopRunInMode(other, 0, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(only_other.count(), 1);
    EXPECT_EQ(common.count(), 1);

    CFRunLoopRemoveSource(loop, common_source, kCFRunLoopCommonModes);
    CFRunLoopRemoveSource(loop, other_source, other);
    // With both sources removed, the default mode is empty and the run finishes.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false), kCFRunLoopRunFinished);
    CFRelease(common_source);
    CFRelease(other_source);
}

TEST(RunLoop, NestedRunDoesNotCallTheSourceItIsInside)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    EventFd event;
    Probe probe;
    CFRunLoopSourceRef source = make_fd_source(event, probe);
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    CFRunLoopRunResult inner = 0;
    probe.hook = [&](CFRunLoopSourceRef) {
        // Readable again while its own callout runs a nested loop.
        event.post();
        // The nested run sees the source readable but does not call it while its own callout is
        // running, so it returns TimedOut and the count stays 1.
        inner = CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    };

    event.post();
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(inner, kCFRunLoopRunTimedOut);
    EXPECT_EQ(probe.count(), 1);

    CFRunLoopRemoveSource(loop, source, kCFRunLoopDefaultMode);
    CFRelease(source);
}

// Counts every callback of a version-0 source.
struct SignalledProbe {
    // Atomics, because the callbacks run on the loop thread while the test thread reads them.
    std::atomic<int> retains { 0 }, releases { 0 }, schedules { 0 }, cancels { 0 }, performs { 0 };
    std::atomic<bool> on_other_thread { false };
    std::thread::id expected_thread;
    Latch performed;
};

CFRunLoopSourceRef make_signalled_source(SignalledProbe& probe)
{
    // Zero-initialised: version 0, with null equal, hash and copyDescription.
    CFRunLoopSourceContext context {};
    context.info = &probe;
    context.retain = [](const void* info) -> const void* {
        static_cast<SignalledProbe*>(const_cast<void*>(info))->retains++;
        return info;
    };
    context.release = [](const void* info) { static_cast<SignalledProbe*>(const_cast<void*>(info))->releases++; };
    // Every add in these tests uses the default mode.
    context.schedule = [](void* info, CFRunLoopRef, CFStringRef mode) {
        EXPECT_TRUE(CFEqual(mode, kCFRunLoopDefaultMode));
        static_cast<SignalledProbe*>(info)->schedules++;
    };
    context.cancel = [](void* info, CFRunLoopRef, CFStringRef) { static_cast<SignalledProbe*>(info)->cancels++; };
    context.perform = [](void* info) {
        auto* probe = static_cast<SignalledProbe*>(info);
        // Records a wrong thread instead of failing inside the callback; the test checks the flag
        // afterwards.
        if (std::this_thread::get_id() != probe->expected_thread)
            probe->on_other_thread = true;
        probe->performs++;
        probe->performed.raise();
    };
    return CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
}

TEST(RunLoop, SignalledSourcePerformsOnTheLoopThreadNeverInsideSignal)
{
    SignalledProbe probe;
    CFRunLoopSourceRef source = make_signalled_source(probe);
    // Creation retains info once.
    EXPECT_EQ(probe.retains.load(), 1);

    // On the loop's own thread: the perform comes from the run, not from the signal.
    CFRunLoopRef own = CFRunLoopGetCurrent();
    probe.expected_thread = std::this_thread::get_id();
    CFRunLoopAddSource(own, source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(source);
    CFRunLoopWakeUp(own);
    // Neither signalling nor waking calls perform; perform waits for the run.
    EXPECT_EQ(probe.performs.load(), 0);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(probe.performs.load(), 1);
    // Removing the source calls cancel once.
    CFRunLoopRemoveSource(own, source, kCFRunLoopDefaultMode);

    // From another thread, to a loop that is waiting.
    {
        Latch entered;
        CFRunLoopObserverContext context { 0, &entered, nullptr, nullptr, nullptr };
        CFRunLoopObserverRef observer =
            CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopBeforeWaiting, true, 0, raise_latch, &context);
        LoopThread thread([&](CFRunLoopRef loop) {
            probe.expected_thread = std::this_thread::get_id();
            CFRunLoopAddObserver(loop, observer, kCFRunLoopDefaultMode);
            CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
        });
        ASSERT_TRUE(entered.wait());
        // The latch was raised by the first perform and must be lowered before waiting for the
        // second.
        probe.performed.reset();
        CFRunLoopSourceSignal(source);
        CFRunLoopWakeUp(thread.loop());
        ASSERT_TRUE(probe.performed.wait());
        EXPECT_EQ(probe.performs.load(), 2);
        EXPECT_FALSE(probe.on_other_thread.load());
        // Invalidating the only source ends the thread's run and calls cancel a second time.
        CFRunLoopSourceInvalidate(source);
        EXPECT_TRUE(thread.wait_returned());
        CFRelease(observer);
    }
    // One schedule for each add, and cancels from one remove and one invalidate.
    EXPECT_EQ(probe.schedules.load(), 2);
    EXPECT_EQ(probe.cancels.load(), 2);
    EXPECT_EQ(CFGetRetainCount(source), 1);
    CFRelease(source);
    // info is released once, when the last reference goes, matching the retain at creation.
    EXPECT_EQ(probe.releases.load(), 1);
}

TEST(RunLoop, ThreadEndReleasesWhatItsLoopHeld)
{
    SignalledProbe probe;
    CFRunLoopSourceRef source = make_signalled_source(probe);
    { LoopThread thread([&](CFRunLoopRef loop) { CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode); },
          [](CFRunLoopRef) { }); }
    EXPECT_EQ(probe.cancels.load(), 1);
    EXPECT_EQ(CFGetRetainCount(source), 1);
    CFRelease(source);
    EXPECT_EQ(probe.releases.load(), 1);
}

TEST(RunLoop, SourceWhoseDescriptorWasClosedIsInvalidated)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    Probe probe;
    ZelkCFFileDescriptorContext context { 0, &probe, nullptr, nullptr };
    CFRunLoopSourceRef source =
        ZelkCFRunLoopSourceCreateWithFileDescriptor(kCFAllocatorDefault, pipe_fds[0], 0, on_readable, &context);
    CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
    ::close(pipe_fds[0]);

    // The loop invalidates the source without calling it, and with nothing left the run finishes.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10.0, false), kCFRunLoopRunFinished);
    EXPECT_FALSE(CFRunLoopSourceIsValid(source));
    EXPECT_EQ(probe.count(), 0);
    ::close(pipe_fds[1]);
    CFRelease(source);
}

TEST(RunLoop, BadArgumentsMakeNoSource)
{
    Probe probe;
    ZelkCFFileDescriptorContext bad_version { 1, &probe, nullptr, nullptr };
    // A negative descriptor, a null callout, a context of version 1, and an observer without a
    // callout each make nothing.
    EXPECT_EQ(ZelkCFRunLoopSourceCreateWithFileDescriptor(kCFAllocatorDefault, -1, 0, on_readable, nullptr), nullptr);
    EXPECT_EQ(ZelkCFRunLoopSourceCreateWithFileDescriptor(kCFAllocatorDefault, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(ZelkCFRunLoopSourceCreateWithFileDescriptor(kCFAllocatorDefault, 0, 0, on_readable, &bad_version), nullptr);
    EXPECT_EQ(CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry, true, 0, nullptr, nullptr), nullptr);
}

} // namespace
