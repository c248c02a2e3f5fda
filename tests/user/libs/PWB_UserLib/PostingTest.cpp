// Posting through the user log client: what lands in the service's rings, the guard, several
// posting threads, and a log state whose words a hostile or broken writer has changed.

#include "UserLogFixture.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace userlog_test {
namespace {

using zelk::sim::LogRecord;
using zelk::sim::LogServiceOptions;

TEST_F(UserLogTest, APostLandsInItsChannelsRingWithIdCategoryAndArguments)
{
    publishEnabled();
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);

    const uint32_t stdId = krel::PWB_MessageId(1001, 1165);
    // The file number sits above bit 13 and the line below it: 1001 << 13 is 0x7D2000, and adding
    // 1165 (0x48D) gives 0x7D248D.
    EXPECT_EQ(stdId, 0x7D248Du);
    // The extreme values check that all four arguments reach the ring as full signed 64-bit
    // values, unchanged.
    krel::PWB_StdMsg(kPWBCatDeviceAccess | kPWBCatTrace, stdId, -1, INT64_MIN, INT64_MAX, 0x1234);
    krel::PWB_RltMsg(kPWBCatMIDI | (kPWBCatStreamRx + 3), krel::PWB_MessageId(kPWBFileSornMIDIDriver, 12), 5, 6, 7, 8);

    const std::vector<LogRecord> std = kernel().standard().read_new();
    ASSERT_EQ(std.size(), 1u);
    EXPECT_EQ(std[0].message_id, 0x7D248Du);
    EXPECT_EQ(std[0].category, 0x10100u);
    EXPECT_EQ(std[0].args[0], -1);
    EXPECT_EQ(std[0].args[1], INT64_MIN);
    EXPECT_EQ(std[0].args[2], INT64_MAX);
    EXPECT_EQ(std[0].args[3], 0x1234);
    EXPECT_NE(std[0].time_ns, 0u) << "the service fills in the time";

    const std::vector<LogRecord> rlt = kernel().realtime().read_new();
    ASSERT_EQ(rlt.size(), 1u);
    EXPECT_EQ(rlt[0].message_id, (290u << 13) | 12u);
    EXPECT_EQ(rlt[0].category, 0x4023u);
    EXPECT_EQ(rlt[0].args[3], 8);
    // Guards that are intact show that neither post wrote outside its ring.
    EXPECT_TRUE(kernel().standard().guards_intact());
    EXPECT_TRUE(kernel().realtime().guards_intact());
}

// The guard requires every category bit to be enabled: each bit on its own is not enough, but both
// bits together, or all bits, are.
TEST_F(UserLogTest, TheGuardPostsOnlyWhenEveryBitOfTheCategoryIsEnabled)
{
    struct Case {
        uint32_t enabled;
        bool posted;
    };
    const Case cases[] = {
        { 0, false },
        { kPWBCatTrace, false },
        { kPWBCatDeviceAccess, false },
        { kPWBCatDeviceAccess | kPWBCatTrace, true },
        { 0xFFFFFFFF, true },
    };
    kernel().publish();
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    for (const Case& c : cases) {
        kernel().standard().set_enable_flags(c.enabled);
        PWB_STD_MSG(kPWBCatDeviceAccess | kPWBCatTrace, 1006, 1, 0, 0, 0);
        // read_new drains the ring, so each case counts only its own post; hex output names the
        // failing enable word.
        EXPECT_EQ(kernel().standard().read_new().size(), c.posted ? 1u : 0u) << std::hex << c.enabled;
    }
}

TEST_F(UserLogTest, TheMappedStateIsReadOnlyForTheProcess)
{
    publishEnabled();
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    const auto address = reinterpret_cast<uintptr_t>(krel::g_PWB_Std_Log_Flags);

    // Each maps line begins "start-end perms"; the last line whose range holds the flag word's
    // address supplies the permissions.
    FILE* maps = std::fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    char line[512];
    std::string permissions;
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && address >= start && address < end)
            permissions = perms;
    }
    std::fclose(maps);
    // "r--s" means a shared mapping that can be read but neither written nor executed.
    EXPECT_EQ(permissions, "r--s");
}

TEST_F(UserLogTest, PostsFromSeveralThreadsAllLand)
{
    constexpr int kThreads = 4;
    constexpr int kPosts = 100;
    publishEnabled();
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t] {
            for (int i = 0; i < kPosts; ++i)
                krel::PWB_StdMsg(kPWBCatDetail, krel::PWB_MessageId(291, 1), t, i, 0, 0);
        });
    }
    for (std::thread& poster : posters)
        poster.join();

    // Each post carries its thread and index, so 4 × 100 = 400 distinct pairs show that no post
    // was lost or overwritten by a concurrent one.
    std::set<std::pair<int64_t, int64_t>> seen;
    for (const LogRecord& record : kernel().standard().read_new())
        seen.emplace(record.args[0], record.args[1]);
    EXPECT_EQ(seen.size(), size_t(kThreads * kPosts));
}

TEST_F(UserLogTest, HostileStateWordsCannotSteerWhereEntriesAreWritten)
{
    LogServiceOptions options;
    options.ring_entries = 16;
    publishEnabled(options);
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);

    // Whatever wrote these (a broken client, stray stores): a mask far past the ring, a ring
    // pointer elsewhere, a count about to wrap.
    auto* state = kernel().standard().state();
    // A mask wider than the 16-entry ring, a stray ring pointer and a count two below wrapping are
    // written straight into the kernel's state.
    state->index_mask = 0xFFFFFFFF;
    state->entries = 0x10;
    state->write_count = 0xFFFFFFFE;

    for (int64_t i = 0; i < 40; ++i)
        krel::PWB_StdMsg(kPWBCatTrace, 100, i, 0, 0, 0);

    EXPECT_TRUE(kernel().standard().guards_intact());
    // The count wraps: 0xFFFFFFFE plus 40 posts is 2^32 + 38, which gives 38.
    EXPECT_EQ(state->write_count, 38u);
    // The last 16 messages fill the ring, each in the slot of its count.
    for (uint32_t count = 22; count < 38; ++count) {
        const auto& entry = kernel().standard().slot(count & 15);
        EXPECT_EQ(entry.category, kPWBCatTrace);
        EXPECT_EQ(entry.args[0], int64_t(count + 2)) << count;
    }
}

} // namespace
} // namespace userlog_test
