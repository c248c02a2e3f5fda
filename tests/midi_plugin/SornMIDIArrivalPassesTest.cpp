// The passes after a FireWire node's arrival: how many run for a node that is no mixer, a mixer
// without MIDI ports, a mixer that is online at once and one that comes online late; and that the
// repeats leave the watcher's thread free, on a manual clock that moves only when the test says.

#include "RunLoopCall.h"
#include "SornMIDIArrivalPasses.h"

#include <cf/ManualClock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kMixerGUID = 0x02C3A11001800001ull;     // class 0x10, product 6
constexpr uint64_t kQuennetGUID = 0x02C3A11001C00002ull;   // class 0x10, product 7
constexpr uint64_t kOtherNodeGUID = 0x02C3A12001800003ull; // class 0x20: the driver refuses it

// How the kernel shows one mixer, counted in passes: listed from pass `listedFrom`, with `ports`
// MIDI ports from pass `portsFrom`, its streams ready once `readyAfter` passes have run. 0: never.
struct Script {
    int listedFrom = 0;
    int portsFrom = 0;
    uint32_t ports = 0;
    int readyAfter = 0;
};

// The driver for a kernel with one scripted mixer. A pass that sees ports brings its device
// online.
class ScriptedPublisher final : public SornMIDIDevicePublisher {
public:
    explicit ScriptedPublisher(const Script& script) : m_script(script) { }

    bool CheckForAddedDevices() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_passes;
        m_passThread = std::this_thread::get_id();
        m_changed.notify_all();
        return true;
    }
    void CheckForRemovedDevices() override { }
    SornMIDIMixerState MixerState(uint64_t asked) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SornMIDIMixerState state;
        if (asked != kMixerGUID)
            return state;
        state.listed = m_script.listedFrom > 0 && m_passes >= m_script.listedFrom;
        state.ports = state.listed && m_script.portsFrom > 0 && m_passes >= m_script.portsFrom ? m_script.ports : 0;
        state.online = state.ports > 0;
        return state;
    }
    bool StreamsReady() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_script.readyAfter > 0 && m_passes >= m_script.readyAfter;
    }

    int passes() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passes;
    }
    std::thread::id passThread() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_passThread;
    }
    bool wait_for_passes(int count, std::chrono::milliseconds limit) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_passes >= count; });
    }

private:
    const Script m_script;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_passes = 0;
    std::thread::id m_passThread;
};

// A thread running its run loop, as the MIDI server's driver thread does.
class LoopThread {
public:
    LoopThread()
    {
        std::promise<CFRunLoopRef> made;
        m_thread = std::thread([&made, this] {
            CFRunLoopSourceContext context = {};
            context.perform = [](void*) { };
            m_keepAlive = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
            CFRunLoopRef loop = CFRunLoopGetCurrent();
            CFRunLoopAddSource(loop, m_keepAlive, kCFRunLoopDefaultMode);
            // Kept past the thread's end for the destructor's calls.
            CFRetain(loop);
            made.set_value(loop);
            CFRunLoopRun();
            CFRunLoopSourceInvalidate(m_keepAlive);
            CFRelease(m_keepAlive);
        });
        m_loop = made.get_future().get();
    }
    ~LoopThread()
    {
        // Stopped from inside its run, so the stop cannot come before the run has begun.
        run([] { CFRunLoopStop(CFRunLoopGetCurrent()); });
        m_thread.join();
        CFRelease(m_loop);
    }

    CFRunLoopRef loop() const { return m_loop; }
    std::thread::id id() const { return m_thread.get_id(); }
    // Runs `function` on the loop's thread, after whatever callout is running there; false when
    // the loop did not get to it within the limit.
    bool run(const std::function<void()>& function, std::chrono::milliseconds limit = 10s)
    {
        return RunOnRunLoop(m_loop, function, limit);
    }

private:
    std::thread m_thread;
    CFRunLoopRef m_loop = nullptr;
    CFRunLoopSourceRef m_keepAlive = nullptr;
};

class SornMIDIArrivalPassesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(m_loop.run([this] { m_passes.reset(); }));
    }

    // A watcher's passes over a kernel that shows its mixer as `script` says.
    void start(const Script& script)
    {
        ASSERT_TRUE(m_loop.run([&] {
            m_passes.reset();
            m_publisher = std::make_unique<ScriptedPublisher>(script);
            m_passes = std::make_unique<SornMIDIArrivalPasses>(m_publisher.get(), m_loop.loop());
        }));
    }

    // The node arrives (its settling delay over) on the watcher's thread.
    void arrive(uint64_t guid)
    {
        ASSERT_TRUE(m_loop.run([&] { m_passes->NodeArrived(guid); }));
    }

    // Lets the pending repeat come due; false when no repeat was pending or it did not run.
    bool next_repeat()
    {
        if (!m_passes->RepeatPending())
            return false;
        const int before = m_publisher->passes();
        m_clock.advance_ns(SornMIDIArrivalPasses::kRepeatIntervalNs);
        if (!m_publisher->wait_for_passes(before + 1, 10s))
            return false;
        // The pass's callout is over once a later one has run: the next repeat is set or not.
        return m_loop.run([] { });
    }

    // Repeats until none is pending (at most `limit` of them); the passes in all.
    int run_out(int limit = 20)
    {
        for (int i = 0; i < limit && m_passes->RepeatPending(); ++i)
            EXPECT_TRUE(next_repeat());
        return m_publisher->passes();
    }

    cf::ManualClock m_clock { 1'000'000'000 };
    cf::ScopedUserClock m_installed { m_clock };
    LoopThread m_loop;
    std::unique_ptr<ScriptedPublisher> m_publisher;
    std::unique_ptr<SornMIDIArrivalPasses> m_passes;
};

} // namespace

TEST(SornMIDIArrivalPassesGUIDTest, OnlyTheMixersTheDriverTakesCanBeMixers)
{
    EXPECT_TRUE(SornMIDIArrivalPasses::IsMixerGUID(kMixerGUID));
    EXPECT_TRUE(SornMIDIArrivalPasses::IsMixerGUID(kQuennetGUID));
    EXPECT_FALSE(SornMIDIArrivalPasses::IsMixerGUID(kOtherNodeGUID)) << "another class byte";
    EXPECT_FALSE(SornMIDIArrivalPasses::IsMixerGUID(0x02C3A11001000001ull)) << "product 4";
    EXPECT_FALSE(SornMIDIArrivalPasses::IsMixerGUID(0)) << "a node that does not say";
}

TEST_F(SornMIDIArrivalPassesTest, PassesPerArrivalStopAsSoonAsTheNodesOutcomeIsKnown)
{
    struct Case {
        const char* what;
        uint64_t node;
        Script script;
        int passes;
    };
    const Case cases[] = {
        // Even where the kernel lists a mixer: the node that came is not it.
        { "a node that is no mixer", kOtherNodeGUID, { 1, 1, 2, 1 }, 1 },
        { "a mixer online at once", kMixerGUID, { 1, 1, 2, 1 }, 1 },
        { "a mixer that comes online on the 5th pass", kMixerGUID, { 3, 5, 1, 5 }, 5 },
        { "a mixer without MIDI ports, streams ready at once", kMixerGUID, { 1, 0, 0, 1 }, 2 },
        { "a mixer without MIDI ports, streams ready after 3 passes", kMixerGUID, { 1, 0, 0, 3 }, 4 },
        { "a mixer listed late without MIDI ports", kMixerGUID, { 4, 0, 0, 4 }, 5 },
        { "a mixer the kernel never lists (a sixth one)", kMixerGUID, { 0, 0, 0, 1 }, SornMIDIArrivalPasses::kMaxPasses },
        { "a mixer whose streams never settle", kMixerGUID, { 1, 0, 0, 0 }, SornMIDIArrivalPasses::kMaxPasses },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.script);
        arrive(c.node);
        EXPECT_EQ(m_publisher->passes(), 1) << "one pass in the arrival itself";
        EXPECT_EQ(run_out(), c.passes);
        EXPECT_EQ(m_passes->Following(), 0u);
        // Nothing more, however long the clock runs on.
        m_clock.advance_ns(10 * SornMIDIArrivalPasses::kRepeatIntervalNs);
        EXPECT_TRUE(m_loop.run([] { }));
        EXPECT_EQ(m_publisher->passes(), c.passes);
    }
}

TEST_F(SornMIDIArrivalPassesTest, RepeatsRunOnTheWatchersThreadWhichStaysFreeBetweenThem)
{
    start({ 3, 5, 1, 5 });
    arrive(kMixerGUID);
    ASSERT_TRUE(m_passes->RepeatPending());
    EXPECT_EQ(m_passes->Following(), 1u);

    // The clock stands still, so a thread sleeping out the interval would never get to this.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(m_loop.run([] { }, 5s)) << "the watcher's thread is held up between repeats";
    EXPECT_EQ(m_publisher->passes(), 1);

    ASSERT_TRUE(next_repeat());
    EXPECT_EQ(m_publisher->passThread(), m_loop.id()) << "a repeat runs on the watcher's thread";
    EXPECT_EQ(m_publisher->passes(), 2);
    EXPECT_TRUE(m_loop.run([] { }, 5s));
    EXPECT_EQ(run_out(), 5);
}

TEST_F(SornMIDIArrivalPassesTest, OnePassServesEveryNodeFollowedAndANodeThatComesAgainStartsOver)
{
    start({ 4, 4, 2, 0 });
    arrive(kMixerGUID);
    arrive(kOtherNodeGUID);   // its own pass, which the mixer shares
    EXPECT_EQ(m_publisher->passes(), 2);
    EXPECT_EQ(m_passes->Following(), 1u);
    EXPECT_EQ(run_out(), 4) << "no pass of its own for the node that is no mixer";

    // Plugged in again: followed from its new arrival (here it is online at once).
    arrive(kMixerGUID);
    EXPECT_EQ(m_publisher->passes(), 5);
    EXPECT_FALSE(m_passes->RepeatPending());
}

TEST_F(SornMIDIArrivalPassesTest, ANodeThatLeavesIsFollowedNoMore)
{
    start({});   // the mixer is never listed
    arrive(kMixerGUID);
    ASSERT_TRUE(next_repeat());
    ASSERT_TRUE(m_loop.run([this] { m_passes->NodeLeft(kOtherNodeGUID); }));
    EXPECT_EQ(m_passes->Following(), 1u) << "another node left";
    ASSERT_TRUE(m_loop.run([this] { m_passes->NodeLeft(kMixerGUID); }));
    EXPECT_EQ(m_passes->Following(), 0u);
    EXPECT_FALSE(m_passes->RepeatPending());
    m_clock.advance_ns(5 * SornMIDIArrivalPasses::kRepeatIntervalNs);
    EXPECT_TRUE(m_loop.run([] { }));
    EXPECT_EQ(m_publisher->passes(), 2);
}

TEST_F(SornMIDIArrivalPassesTest, NoRepeatRunsOnceTheWatcherIsGone)
{
    start({});   // the mixer is never listed
    arrive(kMixerGUID);
    ASSERT_TRUE(m_passes->RepeatPending());
    ASSERT_TRUE(m_loop.run([this] { m_passes.reset(); }));
    m_clock.advance_ns(5 * SornMIDIArrivalPasses::kRepeatIntervalNs);
    EXPECT_TRUE(m_loop.run([] { }));
    EXPECT_EQ(m_publisher->passes(), 1);
}
