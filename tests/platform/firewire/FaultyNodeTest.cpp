// The fault decorator: each kind of fault, as the requester sees it and as the device sees it.

#include "BusTestSupport.h"
#include "FakeNode.h"

#include "firewire/Bus.h"
#include "firewire/FaultyNode.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace fwtest;
using fw::RCode;
using fw::TransactionStatus;

constexpr uint64_t kHostGuid = 0x0011223344556677;
constexpr uint64_t kGuid = 0x000A270010060001;
// Every request gets this 50 ms limit. The short delay (10 ms) stays under it, and the long delay
// (100 ms) passes it, so the requester gives up at 50 ms.
constexpr uint64_t kLimit_ns = 50'000'000;

struct FaultCase {
    const char* name;
    fw::FaultKnobs knobs;
    TransactionStatus status;   // what the first write gets
    RCode rcode;
    // Tells whether quadlet 1 holds 7 after the first write. A lost request never reaches the
    // device, while a lost response or an overlong delay still lets the device apply the write.
    bool write_took_effect;
    uint64_t at_least_ns;       // how long the answer took at least
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class FaultyNodeCases : public ::testing::TestWithParam<FaultCase> {};

// Each case sets its fault count to 1. The first write should take the fault, and the second
// should pass untouched with every count used up.
TEST_P(FaultyNodeCases, FirstWriteIsHitAndTheNextOneIsNot)
{
    const FaultCase& c = GetParam();
    fw::Bus bus{kHostGuid};
    auto node = std::make_shared<FakeNode>(kGuid);
    auto faulty = std::make_shared<fw::FaultyNode>(node, c.knobs);
    ASSERT_TRUE(bus.plug(faulty));
    uint16_t id = bus.topology().find(kGuid)->node_id;

    uint64_t start = bus.now_ns();
    // Offset 4 is quadlet 1, and the bytes {0,0,0,7} are expected to read back as 7, so they go
    // most-significant first.
    auto first = transact(bus, write_request(id, bus.generation(), kFakeBase + 4, {0, 0, 0, 7}, kLimit_ns));
    EXPECT_EQ(first.status, c.status);
    // The rcode is compared only for answered writes; the timed-out rows' `no_response` is not
    // checked.
    if (c.status == TransactionStatus::answered) {
        EXPECT_EQ(first.rcode, c.rcode);
    }
    // The bus clock must have moved at least this far; 0 for faults answered at once, the delay or
    // the full limit otherwise.
    EXPECT_GE(bus.now_ns() - start, c.at_least_ns);
    EXPECT_EQ(node->quadlet(1), c.write_took_effect ? 7u : 0u);

    auto second = transact(bus, write_request(id, bus.generation(), kFakeBase + 4, {0, 0, 0, 8}, kLimit_ns));
    EXPECT_TRUE(second.complete());
    EXPECT_EQ(node->quadlet(1), 8u);
    // A sum of zero shows that each fault fired exactly once and was counted down.
    EXPECT_EQ(faulty->knobs().fail_count + faulty->knobs().lost_request_count +
                  faulty->knobs().lost_response_count + faulty->knobs().delay_count,
              0u);
}

fw::FaultKnobs knobs_failing(RCode rcode)
{
    fw::FaultKnobs knobs;
    knobs.fail_count = 1;
    knobs.fail_rcode = rcode;
    return knobs;
}
fw::FaultKnobs knobs_losing_request()
{
    fw::FaultKnobs knobs;
    knobs.lost_request_count = 1;
    return knobs;
}
fw::FaultKnobs knobs_losing_response()
{
    fw::FaultKnobs knobs;
    knobs.lost_response_count = 1;
    return knobs;
}
fw::FaultKnobs knobs_delaying(uint64_t delay_ns)
{
    fw::FaultKnobs knobs;
    knobs.delay_count = 1;
    knobs.delay_ns = delay_ns;
    return knobs;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultyNodeCases,
    ::testing::Values(
        FaultCase{"none", {}, TransactionStatus::answered, RCode::complete, true, 0},
        FaultCase{"data_error", knobs_failing(RCode::data_error), TransactionStatus::answered, RCode::data_error, false, 0},
        FaultCase{"conflict", knobs_failing(RCode::conflict_error), TransactionStatus::answered, RCode::conflict_error, false, 0},
        FaultCase{"lost_request", knobs_losing_request(), TransactionStatus::timed_out, RCode::no_response, false, kLimit_ns},
        FaultCase{"lost_response", knobs_losing_response(), TransactionStatus::timed_out, RCode::no_response, true, kLimit_ns},
        FaultCase{"short_delay", knobs_delaying(kLimit_ns / 5), TransactionStatus::answered, RCode::complete, true, kLimit_ns / 5},
        FaultCase{"delay_past_limit", knobs_delaying(kLimit_ns * 2), TransactionStatus::timed_out, RCode::no_response, true, kLimit_ns}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST(FaultyNode, OffsetRangeLimitsWhichRequestsAreHit)
{
    fw::Bus bus{kHostGuid};
    auto node = std::make_shared<FakeNode>(kGuid);
    fw::FaultKnobs knobs = knobs_failing(RCode::type_error);
    // First and last are the same offset, so only requests at exactly `kFakeBase + 0x10` are hit.
    knobs.offset_first = kFakeBase + 0x10;
    knobs.offset_last = kFakeBase + 0x10;
    auto faulty = std::make_shared<fw::FaultyNode>(node, knobs);
    ASSERT_TRUE(bus.plug(faulty));
    uint16_t id = bus.topology().find(kGuid)->node_id;

    // This 8-byte read covers offsets 0 to 7 and stays outside the range.
    EXPECT_TRUE(transact(bus, read_request(id, bus.generation(), kFakeBase, 8, kLimit_ns)).complete());
    auto hit = transact(bus, read_request(id, bus.generation(), kFakeBase + 0x10, 4, kLimit_ns));
    EXPECT_EQ(hit.rcode, RCode::type_error);
    // The same request now completes, since `fail_count` was 1 and was used by the previous read.
    EXPECT_TRUE(transact(bus, read_request(id, bus.generation(), kFakeBase + 0x10, 4, kLimit_ns)).complete());
}

TEST(FaultyNode, DelayedReadCarriesTheBytesAndDelayedLockTheOldValue)
{
    fw::Bus bus{kHostGuid};
    auto node = std::make_shared<FakeNode>(kGuid);
    node->set_quadlet(0, 0xFFFF0000);
    node->set_quadlet(2, 0x01020304);
    fw::FaultKnobs knobs = knobs_delaying(kLimit_ns / 10);
    // A count of 2 delays both the read and the lock, each by 5 ms.
    knobs.delay_count = 2;
    auto faulty = std::make_shared<fw::FaultyNode>(node, knobs);
    ASSERT_TRUE(bus.plug(faulty));
    uint16_t id = bus.topology().find(kGuid)->node_id;

    auto read = transact(bus, read_request(id, bus.generation(), kFakeBase + 8, 4, kLimit_ns));
    ASSERT_TRUE(read.complete());
    // Offset 8 is quadlet 2, and 0x01020304 comes back as bytes 1, 2, 3, 4, most significant
    // first.
    EXPECT_EQ(read.data, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The delayed lock must still hand back the pre-lock value and leave 0x42 in the register.
    auto lock = transact(bus, lock_request(id, bus.generation(), kFakeBase, 0xFFFF000000000000, 0x42, kLimit_ns));
    ASSERT_TRUE(lock.complete());
    EXPECT_EQ(lock.old_value, 0xFFFF000000000000u);
    EXPECT_EQ(node->lock_register(), 0x42u);
}

TEST(FaultyNode, UnpluggedWhileAnAnswerIsDelayedEndsAtTheTimeLimit)
{
    Outcome outcome;
    fw::Bus bus{kHostGuid};
    auto node = std::make_shared<FakeNode>(kGuid);
    // The 25 ms delay holds the answer back long enough to unplug the device first.
    auto faulty = std::make_shared<fw::FaultyNode>(node, knobs_delaying(kLimit_ns / 2));
    ASSERT_TRUE(bus.plug(faulty));
    uint16_t id = bus.topology().find(kGuid)->node_id;

    uint64_t start = bus.now_ns();
    bus.submit(read_request(id, bus.generation(), kFakeBase, 4, kLimit_ns), outcome.completion());
    bus.loop().run_sync([] {});   // the request has reached the device
    // `unplug` returns the decorator that was plugged, not the inner `FakeNode`.
    ASSERT_EQ(bus.unplug(kGuid), faulty);
    // The request must not hang or end early; it ends as timed out once the 50 ms limit has
    // passed.
    auto result = outcome.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, TransactionStatus::timed_out);
    EXPECT_GE(bus.now_ns() - start, kLimit_ns);
}

} // namespace
