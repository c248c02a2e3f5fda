// Work loops: the gate, re-entry, and timers armed from other threads.

#include <IOKit/IOCommandGate.h>
#include <IOKit/IOTimerEventSource.h>
#include <IOKit/IOWorkLoop.h>
#include <kern/Clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A one-shot latch with a real-time limit, so a broken implementation fails instead of hanging.
class Latch {
public:
    // Sets the flag under the lock and wakes every waiter; opening twice is harmless, and the
    // latch never closes again.
    void open()
    {
        std::lock_guard guard(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    // True once open, false if the limit passes first; the predicate also catches an open that
    // happened before the wait began.
    bool wait(std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_lock);
        return m_cv.wait_for(lock, limit, [&] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Owner of the timers: records what happened where.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    // Appended in arrival order under lock; changed wakes wait_count after each add.
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard guard(lock);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    // True once at least n events have arrived, so extra events do not make it fail.
    bool wait_count(size_t n, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock l(lock);
        return changed.wait_for(l, limit, [&] { return events.size() >= n; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard guard(lock);
        return events;
    }
};

// Let the plain function timer_fired reach the current fixture; set in SetUp and cleared in
// TearDown.
Recorder* g_recorder = nullptr;
IOWorkLoop* g_loop = nullptr;

// Records whether the timer ran on the loop's thread and while holding its gate; every firing in
// these tests is expected to report both.
void timer_fired(OSObject*, IOTimerEventSource*)
{
    g_recorder->add(std::string("timer") + (g_loop->onThread() ? " on-thread" : " off-thread") +
                    (g_loop->inGate() ? " in-gate" : " no-gate"));
}

class WorkLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_loop = IOWorkLoop::workLoop();
        ASSERT_NE(m_loop, nullptr);
        g_loop = m_loop;
        g_recorder = &m_recorder;
        // The loop is also the timer's owner, passed to the action as its first argument, which
        // timer_fired ignores.
        m_timer = IOTimerEventSource::timerEventSource(m_loop, timer_fired);
        ASSERT_EQ(m_loop->addEventSource(m_timer), kIOReturnSuccess);
    }
    void TearDown() override
    {
        // The timer is taken off the loop before either is released.
        EXPECT_EQ(m_loop->removeEventSource(m_timer), kIOReturnSuccess);
        m_timer->release();
        m_loop->release();
        g_loop = nullptr;
        g_recorder = nullptr;
    }

    IOWorkLoop* m_loop = nullptr;
    IOTimerEventSource* m_timer = nullptr;
    Recorder m_recorder;
};

} // namespace

TEST_F(WorkLoopTest, RunActionSerialisesCallersAndReturnsTheResult)
{
    struct Shared {
        int inside = 0;
        int overlaps = 0;
        long total = 0;
    } shared;
    // Counts the callers inside; any count other than 1 on entry means two threads held the gate
    // at once, and the yield widens that window. kIOReturnNotOpen is returned so the result cannot
    // be confused with a default success.
    auto action = [](OSObject*, void* arg0, void*, void*, void*) -> IOReturn {
        auto* s = static_cast<Shared*>(arg0);
        if (++s->inside != 1)
            ++s->overlaps;
        ++s->total;
        std::this_thread::yield();
        --s->inside;
        return kIOReturnNotOpen;
    };
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    std::atomic<int> wrong_results{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Every call must hand back the action's own result.
                if (m_loop->runAction(action, nullptr, &shared) != kIOReturnNotOpen)
                    ++wrong_results;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared.overlaps, 0);
    EXPECT_EQ(shared.total, long(kThreads) * kRounds);
    EXPECT_EQ(wrong_results.load(), 0);
    // A null action is refused with kIOReturnBadArgument.
    EXPECT_EQ(m_loop->runAction(nullptr, nullptr), kIOReturnBadArgument);
}

TEST_F(WorkLoopTest, GateHolderMayRunActionsAgain)
{
    auto inner = [](OSObject*, void* arg0, void*, void*, void*) -> IOReturn {
        return static_cast<IOWorkLoop*>(arg0)->inGate() ? kIOReturnSuccess : kIOReturnError;
    };
    auto outer = [](OSObject*, void* arg0, void* arg1, void*, void*) -> IOReturn {
        auto* loop = static_cast<IOWorkLoop*>(arg0);
        // Re-enters runAction on the same loop from inside an action; if the gate did not let its
        // holder in again this would deadlock, which the 10-second wait below turns into a
        // failure.
        return loop->runAction(reinterpret_cast<IOWorkLoop::Action>(arg1), nullptr, loop);
    };
    IOWorkLoop::Action innerAction = inner;
    auto result = std::async(std::launch::async, [&] {
        // The inner action's function pointer travels through a void* argument.
        return m_loop->runAction(outer, nullptr, m_loop, reinterpret_cast<void*>(innerAction));
    });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "nested runAction deadlocked";
    EXPECT_EQ(result.get(), kIOReturnSuccess);
    // Once the nested actions return, this thread no longer holds the gate.
    EXPECT_FALSE(m_loop->inGate());
}

TEST_F(WorkLoopTest, TimerArmedWhileTheLoopIsBusyFiresOnceAfterTheActionEnds)
{
    Latch busy, release;
    // Opens busy once it holds the gate, then blocks on release, so the loop stays busy while the
    // timer is armed.
    auto blocking = [](OSObject*, void* arg0, void* arg1, void*, void*) -> IOReturn {
        static_cast<Latch*>(arg0)->open();
        static_cast<Latch*>(arg1)->wait();
        g_recorder->add("action end");
        return kIOReturnSuccess;
    };
    auto action = std::async(std::launch::async, [&] { return m_loop->runAction(blocking, nullptr, &busy, &release); });
    ASSERT_TRUE(busy.wait());

    // Another thread (the FireWire thread, say) arms three times; none of it may block.
    auto arming = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i)
            m_timer->setTimeoutUS(0);
    });
    ASSERT_EQ(arming.wait_for(10s), std::future_status::ready) << "arming blocked behind the gate";
    // The timer counts as armed while the busy loop cannot yet service it.
    EXPECT_TRUE(m_timer->isArmed());

    release.open();
    // Two events: the action's end, then a single firing for the three coalesced arms.
    ASSERT_TRUE(m_recorder.wait_count(2));
    EXPECT_EQ(action.get(), kIOReturnSuccess);
    // A later no-op action proves the loop went round again; the coalesced arms fired once.
    m_timer->setTimeoutUS(0);
    ASSERT_TRUE(m_recorder.wait_count(3));
    // The timer fires after the action ends and only once for the three arms; the third entry
    // comes from the later arm.
    EXPECT_EQ(m_recorder.snapshot(),
              (std::vector<std::string>{"action end", "timer on-thread in-gate", "timer on-thread in-gate"}));
}

TEST_F(WorkLoopTest, TimersFollowTheKernelClock)
{
    // The manual clock moves only when advanced, and the scoped clock makes the timers use it for
    // this test.
    kern::ManualClock clock;
    kern::ScopedClock scoped(clock);

    ASSERT_EQ(m_timer->setTimeoutMS(200), kIOReturnSuccess);
    // Waits until the loop is waiting on the clock, so the 200 ms deadline is in place before time
    // moves.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // 199 ms in nanoseconds, one short of the deadline, so nothing fires.
    clock.advance(199 * 1000000ULL);
    EXPECT_TRUE(m_timer->isArmed());
    EXPECT_EQ(m_recorder.snapshot().size(), 0u);
    // The last 1 ms lands exactly on 200 ms, and the timer fires at its deadline.
    clock.advance(1000000ULL);
    ASSERT_TRUE(m_recorder.wait_count(1));

    // Cancelled and disabled timers do not fire.
    m_timer->setTimeoutUS(1000);
    m_timer->cancelTimeout();
    EXPECT_FALSE(m_timer->isArmed());
    m_timer->setTimeoutUS(1000);
    m_timer->disable();
    EXPECT_FALSE(m_timer->isArmed());
    // 5 ms passes both 1 ms deadlines; if either timer fired, the count checked below would be 3
    // instead of 2.
    clock.advance(5 * 1000000ULL);
    m_timer->enable();

    // A second timer that does fire shows the loop has been past the first one's deadlines.
    IOTimerEventSource* other = IOTimerEventSource::timerEventSource(m_loop, timer_fired);
    ASSERT_EQ(m_loop->addEventSource(other), kIOReturnSuccess);
    other->setTimeoutUS(0);
    ASSERT_TRUE(m_recorder.wait_count(2));
    EXPECT_EQ(m_recorder.snapshot().size(), 2u);
    EXPECT_EQ(m_loop->removeEventSource(other), kIOReturnSuccess);
    other->release();
    EXPECT_EQ(m_loop->removeEventSource(other), kIOReturnBadArgument);
}

TEST_F(WorkLoopTest, CommandGateRunsUnderTheLoopsGate)
{
    IOCommandGate* gate = IOCommandGate::commandGate(m_loop);
    auto check = [](OSObject* owner, void*, void*, void*, void*) -> IOReturn {
        // commandGate(m_loop) makes the loop the gate's owner, so check tests the loop's own gate.
        return static_cast<IOWorkLoop*>(owner)->inGate() ? kIOReturnSuccess : kIOReturnError;
    };
    // Before it is added to a loop the gate cannot run anything, giving kIOReturnNotReady.
    EXPECT_EQ(gate->runAction(check), kIOReturnNotReady);
    ASSERT_EQ(m_loop->addEventSource(gate), kIOReturnSuccess);
    EXPECT_EQ(gate->runAction(check), kIOReturnSuccess);
    gate->disable();
    // A disabled gate refuses with kIOReturnNotPermitted.
    EXPECT_EQ(gate->runAction(check), kIOReturnNotPermitted);
    EXPECT_EQ(m_loop->removeEventSource(gate), kIOReturnSuccess);
    gate->release();
}

// The loop's only reference is dropped inside its own timer action, on its own thread; the test
// passes when that returns and the latch opens.
TEST(WorkLoop, LastReleaseInsideItsOwnTimerActionEndsCleanly)
{
    // Static so the captureless lambda, used as a plain function pointer, can reach the latch.
    static Latch* fired;
    Latch latch;
    fired = &latch;
    IOWorkLoop* loop = IOWorkLoop::workLoop();
    auto action = [](OSObject* owner, IOTimerEventSource*) {
        static_cast<IOWorkLoop*>(owner)->release(); // the last reference, on the loop's own thread
        fired->open();
    };
    IOTimerEventSource* timer = IOTimerEventSource::timerEventSource(loop, action);
    ASSERT_EQ(loop->addEventSource(timer), kIOReturnSuccess);
    // From here the loop holds the only reference to the timer.
    timer->release(); // the loop holds it
    timer->setTimeoutUS(0);
    EXPECT_TRUE(latch.wait());
}
