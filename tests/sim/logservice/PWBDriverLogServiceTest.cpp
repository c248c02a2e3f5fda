/*
 * Tests the simulated log service from the kernel side and the reader of its channels. The fixture
 * creates one service per test and terminates and releases it in TearDown. Requests are
 * wire::Request blocks that carry the addresses and lengths of caller buffers, delivered through
 * message() with the service's message type. The tests cover lookup by class name, the version and
 * log-state answers, the codes for refused requests, the LogChannel reader that takes entries from
 * a ring shared with writers, and the text form of a record.
 */
#include "logservice/LogRecordText.h"
#include "logservice/PWBDriverLogService.h"

#include <gtest/gtest.h>
#include <libkern/c++/OSDictionary.h>

#include <cstring>

namespace {

using zelk::sim::LogChannel;
using zelk::sim::LogServiceOptions;
using zelk::sim::PWBDriverLogService;
namespace wire = zelk::sim::log_wire;

// Input and output are stored as integer addresses in the block, so the service reads and writes
// the caller's own buffers. Only the request number and buffer fields vary, because the version is
// always the current protocol.
wire::Request request_block(uint32_t number, const void* in, uint32_t in_length, void* out, uint32_t out_length)
{
    wire::Request block {};
    block.version = wire::kProtocolVersion;
    block.request = number;
    block.input = reinterpret_cast<uintptr_t>(in);
    block.input_length = in_length;
    block.output = reinterpret_cast<uintptr_t>(out);
    block.output_length = out_length;
    return block;
}

class LogServiceTest : public ::testing::Test {
protected:
    // Runs even when a test has already terminated the service itself, as
    // IsFoundByItsClassNameUntilItTerminates does.
    void TearDown() override
    {
        m_service->terminate(kIOServiceSynchronous);
        m_service->release();
    }

    // The block is a by-value copy whose address is passed as the message argument, so it lives
    // only for this call.
    IOReturn send(wire::Request block) { return m_service->message(wire::kServiceMessageType, nullptr, &block); }

    // Created when the fixture is constructed, so every test and TearDown see a service without a
    // SetUp.
    PWBDriverLogService* m_service = PWBDriverLogService::create();
};

TEST_F(LogServiceTest, IsFoundByItsClassNameUntilItTerminates)
{
    // The same matching dictionary is reused after termination to show the service has left the
    // registry. The reference that copyMatchingService returned is released only when one was
    // found.
    OSDictionary* matching = IOService::serviceMatching(wire::kServiceClassName);
    IOService* found = IOService::copyMatchingService(matching);
    EXPECT_EQ(found, m_service);
    if (found)
        found->release();

    m_service->terminate(kIOServiceSynchronous);
    EXPECT_EQ(IOService::copyMatchingService(matching), nullptr);
    matching->release();
}

TEST_F(LogServiceTest, AnswersTheVersionAndLendsEachChannelsState)
{
    // Prefilled with nonzero words so the check sees that the service writes all 16 bytes: 0x3005
    // in word 0 and zero in the other three.
    uint32_t version[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(send(request_block(wire::kRequestVersion, nullptr, 0, version, sizeof version)), kIOReturnSuccess);
    EXPECT_EQ(version[0], 0x3005u);
    EXPECT_EQ(version[1] | version[2] | version[3], 0u);

    // The log-state request takes the channel's 4-byte tag and answers the 8-byte address of its
    // state record. That record's entries field points at slot 0, and mask 1023 folds a write
    // count into 1024 slots.
    for (LogChannel* channel : { &m_service->standard(), &m_service->realtime() }) {
        const uint32_t tag = channel->tag();
        uint64_t address = 0;
        EXPECT_EQ(send(request_block(wire::kRequestLogState, &tag, 4, &address, 8)), kIOReturnSuccess);
        EXPECT_EQ(address, reinterpret_cast<uintptr_t>(channel->state()));
        EXPECT_EQ(channel->state()->index_mask, 1023u);
        EXPECT_EQ(channel->state()->entries, reinterpret_cast<uintptr_t>(&channel->slot(0)));
    }
    EXPECT_EQ(m_service->standard().tag(), wire::kTagStd);
    EXPECT_EQ(m_service->realtime().tag(), wire::kTagRlt);
    // One version request plus one log-state request per channel gives three.
    EXPECT_EQ(m_service->requests(), 3u);
}

TEST_F(LogServiceTest, RefusesMalformedRequests)
{
    // Version replies must be 16 bytes and present, tags exactly 4 bytes and known, and address
    // replies 8 bytes. An unknown request number answers Unsupported rather than BadArgument.
    uint32_t reply[4] {};
    uint64_t address = 0;
    const uint32_t std_tag = wire::kTagStd;
    const uint32_t other_tag = 0x58585858;

    struct Case {
        const char* what;
        wire::Request block;
        IOReturn expected;
    };
    Case cases[] = {
        { "short version reply", request_block(0, nullptr, 0, reply, 12), kIOReturnBadArgument },
        { "no version reply", request_block(0, nullptr, 0, nullptr, 16), kIOReturnBadArgument },
        { "unknown tag", request_block(1, &other_tag, 4, &address, 8), kIOReturnBadArgument },
        { "short tag", request_block(1, &std_tag, 2, &address, 8), kIOReturnBadArgument },
        { "short address reply", request_block(1, &std_tag, 4, &address, 4), kIOReturnBadArgument },
        { "unknown request", request_block(7, nullptr, 0, nullptr, 0), kIOReturnUnsupported },
        { "other protocol", request_block(0, nullptr, 0, reply, 16), kIOReturnBadArgument },
    };
    // Patched after construction so that an otherwise well-formed version request is refused only
    // for its older protocol version.
    cases[6].block.version = 0x3004;
    for (const Case& c : cases)
        EXPECT_EQ(send(c.block), c.expected) << c.what;
    // Still 0, which shows that no refused log-state request wrote to its output.
    EXPECT_EQ(address, 0u);

    // A null argument with the service's own message type is refused. Another message type is
    // passed on to IOService, which answers Unsupported.
    EXPECT_EQ(m_service->message(wire::kServiceMessageType, nullptr, nullptr), kIOReturnBadArgument);
    EXPECT_EQ(m_service->message(0xE0000010, nullptr, nullptr), kIOReturnUnsupported) << "other messages go to IOService";
}

TEST(LogChannelReader, TakesCompleteEntriesInOrderAndWaitsForOnesBeingWritten)
{
    // The lambda plays a writer: bumping write_count claims the slot count & mask, and the slot is
    // filled afterwards. Category 0 marks a slot as claimed but not yet complete.
    LogChannel channel(wire::kTagStd, 4);
    auto* state = channel.state();
    auto* ring = reinterpret_cast<wire::Entry*>(static_cast<uintptr_t>(state->entries));
    const auto write = [&](uint32_t id, uint32_t category) {
        const uint32_t slot = state->write_count++ & state->index_mask;
        ring[slot].message_id = id;
        ring[slot].category = category;
    };

    // Counts 0 to 2 hold ids 1, 2 and 3. The reader stops at slot 1, whose category is still 0,
    // even though slot 2 is finished, so entries come out only in order.
    write(1, 0x40);
    write(2, 0); // taken, still being written
    write(3, 0x40);
    auto records = channel.read_new();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message_id, 1u);

    // Giving slot 1 a category completes it, so the reader resumes at count 1 and takes ids 2 and
    // 3.
    ring[1].category = 0x80; // the writer finishes
    records = channel.read_new();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message_id, 2u);
    EXPECT_EQ(records[1].message_id, 3u);
    EXPECT_TRUE(channel.read_new().empty());

    // Ids 10 to 15 take counts 3 to 8 in 4 slots, so write_count becomes 9. Only counts 5 to 8
    // (ids 12 to 15) are still held, and ids 10 and 11 are counted as lost.
    for (uint32_t id = 10; id < 16; ++id)
        write(id, 0x100);
    records = channel.read_new();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].message_id, 12u);
    EXPECT_EQ(channel.lost(), 2u);
    EXPECT_TRUE(channel.guards_intact());

    // Index 4 is just past the 4-entry ring, so writing there breaks the guard that guards_intact
    // checks.
    ring[4].category = 1; // one past the ring
    EXPECT_FALSE(channel.guards_intact());
}

TEST(LogChannelReader, EnablingAgainEndsAFreeze)
{
    LogChannel channel(wire::kTagRlt, 8);
    // 0xFFFFFFFF stands for a countdown decremented below zero. Setting the enable flags puts it
    // back to 0 and stores the flags.
    channel.state()->trigger_countdown = 0xFFFFFFFF; // racing writers went past zero
    channel.set_enable_flags(0x30);
    EXPECT_EQ(channel.state()->trigger_countdown, 0u);
    EXPECT_EQ(channel.enable_flags(), 0x30u);
}

TEST(LogRecordText, ShowsFileLineCategoryTimeAndArguments)
{
    zelk::sim::LogRecord record;
    // Bits 13 and up hold 205 and the low 13 bits hold 4711, shown as "205:4711". kTagRlt prints
    // as REAL, 5'000'001'234 ns as 5.000001234, the category as 8 hex digits, and 1 << 40 as
    // 1099511627776.
    record.message_id = (205u << 13) | 4711u;
    record.category = 0x1100;
    record.time_ns = 5'000'001'234;
    record.args[0] = -3;
    record.args[3] = 1LL << 40;
    EXPECT_EQ(zelk::sim::format_record(wire::kTagRlt, record),
              "REAL 205:4711 cat 0x00001100 t 5.000001234 args -3 0 0 1099511627776");
}

} // namespace
