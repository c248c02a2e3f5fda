/*
 * Checks what the log client writes into the service's shared rings once connected. It covers the
 * fields of an entry, the category guard of the PWB_STD_MSG and PWB_RLT_MSG macros, and
 * wrap-around over the oldest entry. It also covers writes that stay inside the ring after the
 * shared ring fields change, the trigger countdown that freezes both channels, posts while
 * unconnected, and concurrent writers. LogPostingTest connects once per test with a ring size of
 * its choice, and each test reads back through the simulated service's LogChannel views. Direct
 * calls to PWB_StdMsg and PWB_RltMsg write whatever the enable flags are; the macros post only
 * when the guard passes.
 */
#include "LogClientFixture.h"

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using zelk::sim::LogChannel;
using zelk::sim::LogRecord;
using zelk::sim::LogServiceOptions;

class LogPostingTest : public LogClientTest {
protected:
    // Starts a service whose rings hold ringEntries entries, then opens the client's connection to
    // it.
    void connect(uint32_t ringEntries = 16)
    {
        LogServiceOptions options;
        options.ring_entries = ringEntries;
        m_log = startService(options);
        ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    }

    LogChannel& standard() { return m_log->standard(); }
    LogChannel& realtime() { return m_log->realtime(); }

    zelk::sim::PWBDriverLogService* m_log = nullptr;
};

TEST_F(LogPostingTest, AnEntryCarriesIdCategoryUptimeAndArguments)
{
    connect();
    standard().set_enable_flags(0xFFFFFFFF);
    realtime().set_enable_flags(0xFFFFFFFF);
    // An entry's time is the manual clock's uptime, so advancing by 1234 ns gives kStartNs + 1234.
    m_clock.advance(1234);

    const uint32_t id = krel::PWB_MessageId(kPWBFileSornInterfaceDevice, 381);
    // The id puts the file constant above 13 low bits holding the second argument: 200 << 13 is
    // 0x190000 and 381 is 0x17D, giving the 0x19017D checked below.
    EXPECT_EQ(id, (200u << 13) | 381u);
    krel::PWB_StdMsg(kPWBCatTrace | kPWBCatStreaming, id, -1, 2, INT64_MIN, INT64_MAX);
    krel::PWB_RltMsg(kPWBCatStreamTx + 3, krel::PWB_MessageId(kPWBFileSornInterfaceDevice_X, 77), 9, 0, 0, 0);

    const auto std = standard().read_new();
    ASSERT_EQ(std.size(), 1u);
    EXPECT_EQ(std[0].message_id, 0x19017Du);
    EXPECT_EQ(std[0].category, 0x500u);
    EXPECT_EQ(std[0].time_ns, kStartNs + 1234);
    // The four arguments are stored as full signed 64-bit values, including both extremes.
    EXPECT_EQ(std[0].args[0], -1);
    EXPECT_EQ(std[0].args[1], 2);
    EXPECT_EQ(std[0].args[2], INT64_MIN);
    EXPECT_EQ(std[0].args[3], INT64_MAX);

    const auto rlt = realtime().read_new();
    ASSERT_EQ(rlt.size(), 1u);
    EXPECT_EQ(rlt[0].message_id, (202u << 13) | 77u);
    // kPWBCatStreamTx + 3 is stored exactly as passed.
    EXPECT_EQ(rlt[0].category, 0x33u);
    EXPECT_EQ(standard().write_count(), 1u);
    EXPECT_EQ(realtime().write_count(), 1u);
}

TEST_F(LogPostingTest, TheGuardNeedsEveryBitOfTheCategory)
{
    struct Case {
        uint32_t enabled;
        uint32_t category;
        bool posted;
    };
    // An entry posts only when every bit of its category is enabled. Enabling just one of two
    // bits, as in the third and fourth cases, posts nothing.
    const Case cases[] = {
        { 0, kPWBCatError, false },
        { kPWBCatError, kPWBCatError, true },
        { kPWBCatTrace, kPWBCatDeviceAccess | kPWBCatTrace, false },
        { kPWBCatDeviceAccess, kPWBCatDeviceAccess | kPWBCatTrace, false },
        { kPWBCatDeviceAccess | kPWBCatTrace, kPWBCatDeviceAccess | kPWBCatTrace, true },
        { 0xFFFFFFFF, kPWBCatMIDI | kPWBCatDetail, true },
    };
    connect();
    for (const Case& c : cases) {
        standard().set_enable_flags(c.enabled);
        realtime().set_enable_flags(c.enabled);
        // The macros take the id's low bits from the line they are written on. The standard post
        // is therefore on line and the real-time post on line + 1.
        const uint32_t line = __LINE__ + 1;
        PWB_STD_MSG(c.category, kPWBFileSorn1394AudioDevice, 1, 2, 3, 4);
        PWB_RLT_MSG(c.category, kPWBFileSornIsochPort, 5, 6, 7, 8);
        const auto std = standard().read_new();
        const auto rlt = realtime().read_new();
        EXPECT_EQ(std.size(), c.posted ? 1u : 0u) << std::hex << c.enabled << " " << c.category;
        EXPECT_EQ(rlt.size(), c.posted ? 1u : 0u) << std::hex << c.enabled << " " << c.category;
        // Ids are compared only when both posts arrived, so a failed count check never indexes an
        // empty result.
        if (c.posted && std.size() == 1 && rlt.size() == 1) {
            EXPECT_EQ(std[0].message_id, (203u << 13) | line);
            EXPECT_EQ(rlt[0].message_id, (209u << 13) | (line + 1));
        }
    }
}

TEST_F(LogPostingTest, WritersWrapAroundTheRingOverwritingTheOldest)
{
    connect(4);
    ASSERT_EQ(standard().state()->index_mask, 3u);
    // With index mask 3, messages 101 to 105 fall in slots 0, 1, 2, 3, 0, so the fifth overwrites
    // the first.
    for (int64_t n = 1; n <= 5; ++n)
        krel::PWB_StdMsg(kPWBCatDetail, 100 + n, n, 0, 0, 0);

    EXPECT_EQ(standard().slot(0).message_id, 105u) << "the fifth message takes the first one's slot";
    EXPECT_EQ(standard().slot(1).message_id, 102u);
    // read_new returns the four surviving entries oldest first, with arguments 2 through 5, and
    // lost counts the one overwritten.
    const auto records = standard().read_new();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.front().args[0], 2);
    EXPECT_EQ(records.back().args[0], 5);
    EXPECT_EQ(standard().lost(), 1u);
    EXPECT_TRUE(standard().guards_intact());
}

TEST_F(LogPostingTest, RingValuesChangedAfterOpenCannotMoveWritesOutOfTheRing)
{
    // The state is shared (user-space log clients map it), so its ring fields can change under
    // the client: a huge mask, a write count near the wrap, a ring address pointing elsewhere.
    connect(8);
    // The standard state gets a mask far larger than its eight entries, a count 16 below the
    // 32-bit wrap and a larger entry count. The real-time state gets a huge mask and an odd count.
    auto* state = standard().state();
    state->index_mask = 0xFFFFFFFF;
    state->write_count = 0xFFFFFFF0;
    state->entries = 0x10;
    auto* rstate = realtime().state();
    rstate->index_mask = 0x7FFFFFFF;
    rstate->write_count = 0x12345679;

    // Forty posts per channel carry the standard count through zero and pass over eight slots five
    // times.
    for (int n = 0; n < 40; ++n) {
        krel::PWB_StdMsg(kPWBCatWarning, 7, n, 0, 0, 0);
        krel::PWB_RltMsg(kPWBCatStreamRx, 8, n, 0, 0, 0);
    }
    EXPECT_TRUE(standard().guards_intact());
    EXPECT_TRUE(realtime().guards_intact());
    // 0xFFFFFFF0 + 40 wraps in 32 bits to 0x18. The count in the shared state is still advanced
    // even though the writes stay in the lent slots.
    EXPECT_EQ(state->write_count, 0xFFFFFFF0u + 40u) << "the count wraps through zero";
    // The last 8 messages fill the 8 lent slots.
    std::set<int64_t> seen;
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(standard().slot(i).message_id, 7u);
        seen.insert(standard().slot(i).args[0]);
    }
    // Whichever slot the 40 consecutive writes start at, five full passes over eight slots leave n
    // = 32 to 39 from the last pass.
    EXPECT_EQ(seen, (std::set<int64_t> { 32, 33, 34, 35, 36, 37, 38, 39 }));
}

TEST_F(LogPostingTest, ATriggerLetsFiftyMessagesThroughThenFreezesBothChannels)
{
    connect(128);
    standard().set_enable_flags(0xFFFFFFFF);
    realtime().set_enable_flags(0xFFFFFFFF);
    // Only a standard post of an error category starts the countdown.
    standard().set_trigger_mask(kPWBCatError);

    PWB_STD_MSG(kPWBCatTrace, kPWBFileSornInterfaceDevice, 0, 0, 0, 0); // before the trigger
    // A trace post before any trigger leaves the countdown at 0.
    EXPECT_EQ(standard().state()->trigger_countdown, 0u);

    PWB_STD_MSG(kPWBCatError, kPWBFileSornInterfaceDevice, 1, 0, 0, 0);
    EXPECT_EQ(standard().state()->trigger_countdown, 49u) << "started at 50, the trigger counts";
    for (int n = 2; n <= 20; ++n)
        PWB_STD_MSG(kPWBCatTrace, kPWBFileSornInterfaceDevice, n, 0, 0, 0);
    PWB_STD_MSG(kPWBCatError, kPWBFileSornInterfaceDevice, 21, 0, 0, 0);
    EXPECT_EQ(standard().state()->trigger_countdown, 29u) << "a running countdown is not restarted";
    // Real-time messages do not count on the standard channel.
    PWB_RLT_MSG(kPWBCatStreamRx, kPWBFileSornInterfaceDevice_X, 0, 0, 0, 0);
    EXPECT_EQ(standard().state()->trigger_countdown, 29u);

    for (int n = 22; n <= 49; ++n)
        PWB_STD_MSG(kPWBCatTrace, kPWBFileSornInterfaceDevice, n, 0, 0, 0);
    // After 49 counted posts the countdown is at 1 and the flags are still on. The fiftieth
    // counted post brings it to 0 and clears the enable flags of both channels.
    EXPECT_NE(*krel::g_PWB_Std_Log_Flags, 0u);
    PWB_STD_MSG(kPWBCatTrace, kPWBFileSornInterfaceDevice, 50, 0, 0, 0);
    EXPECT_EQ(standard().enable_flags(), 0u);
    EXPECT_EQ(realtime().enable_flags(), 0u);

    // With both channels' flags cleared, the macro guard stops these error posts and the real-time
    // post that follows.
    for (int n = 51; n <= 60; ++n)
        PWB_STD_MSG(kPWBCatError, kPWBFileSornInterfaceDevice, n, 0, 0, 0);
    PWB_RLT_MSG(kPWBCatStreamRx, kPWBFileSornInterfaceDevice_X, 0, 0, 0, 0);

    const auto records = standard().read_new();
    ASSERT_EQ(records.size(), 51u); // one before the trigger, then 50
    EXPECT_EQ(records[1].args[0], 1);
    EXPECT_EQ(records.back().args[0], 50);
    // Only the real-time post made before the freeze was written.
    EXPECT_EQ(realtime().read_new().size(), 1u);

    // The service enables the channels again: logging resumes.
    standard().set_enable_flags(kPWBCatTrace);
    PWB_STD_MSG(kPWBCatTrace, kPWBFileSornInterfaceDevice, 61, 0, 0, 0);
    EXPECT_EQ(standard().read_new().size(), 1u);
    // The countdown ended at 0 and a trace post is no trigger, so the re-enabled flags are not
    // cleared again.
    EXPECT_EQ(standard().enable_flags(), kPWBCatTrace);
}

TEST_F(LogPostingTest, PostsAfterTheLastCloseGoNowhere)
{
    connect(4);
    krel::PWB_StdMsg(kPWBCatError, 1, 0, 0, 0, 0);
    ASSERT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);

    // A poster that passed its guard just before the close.
    for (int n = 0; n < 10; ++n) {
        krel::PWB_StdMsg(kPWBCatError, 2, n, 0, 0, 0);
        krel::PWB_RltMsg(kPWBCatError, 2, n, 0, 0, 0);
    }
    EXPECT_EQ(standard().write_count(), 1u);
    EXPECT_EQ(realtime().write_count(), 0u);
    EXPECT_TRUE(unconnectedFlags());
}

TEST_F(LogPostingTest, PostsBeforeAnyOpenGoNowhere)
{
    // Without any open, direct posts must leave both flag pointers at the words reading zero.
    krel::PWB_StdMsg(kPWBCatError, 2, 0, 0, 0, 0);
    krel::PWB_RltMsg(kPWBCatError, 2, 0, 0, 0, 0);
    EXPECT_TRUE(unconnectedFlags());
}

TEST_F(LogPostingTest, ConcurrentWritersGetDistinctSlots)
{
    // Four standard and four real-time writers post 500 each. Each channel thus gets 2000 writes
    // into 4096 entries, and none is overwritten.
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    connect(4096);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int n = 0; n < kPerThread; ++n) {
                // Odd threads write the real-time channel and even ones the standard channel,
                // using the thread number as message id.
                if (t % 2)
                    krel::PWB_RltMsg(kPWBCatStreamTx, t, n, 0, 0, 0);
                else
                    krel::PWB_StdMsg(kPWBCatDetail, t, n, 0, 0, 0);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();

    // Each record is keyed by writer and sequence number, so 4000 distinct keys mean no two writes
    // shared a slot.
    std::set<std::pair<uint32_t, int64_t>> seen;
    for (LogChannel* channel : { &standard(), &realtime() }) {
        EXPECT_EQ(channel->write_count(), static_cast<uint32_t>(kThreads / 2 * kPerThread));
        for (const LogRecord& record : channel->read_new())
            seen.emplace(record.message_id, record.args[0]);
        EXPECT_EQ(channel->lost(), 0u);
        EXPECT_TRUE(channel->guards_intact());
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
}

} // namespace
