// The log service's user clients, driven as the kernel host's bridge drives them: connections
// of type 0, the version and message methods, and each channel's state lent as shared memory.

#include "logservice/PWBDriverLogService.h"

#include <IOKit/IOUserClient.h>
#include <gtest/gtest.h>
#include <kern/Clock.h>
#include <kern/SharedMemory.h>
#include <kern/Task.h>

#include <cstring>
#include <vector>

namespace {

using zelk::sim::LogChannel;
using zelk::sim::LogServiceOptions;
using zelk::sim::PWBDriverLogService;
namespace wire = zelk::sim::log_wire;

wire::Message message(uint32_t tag, uint32_t id, uint32_t category, int64_t a0 = 0)
{
    // args[3] is set to the negation of args[0], so tests see both ends of the argument array
    // carried into the entry.
    wire::Message m {};
    m.tag = tag;
    m.message_id = id;
    m.category = category;
    m.args[0] = a0;
    m.args[3] = -a0;
    return m;
}

class LogUserClientTest : public ::testing::Test {
protected:
    // Later calls to start() within a test replace this default service, because start() stops
    // whatever is running first.
    void SetUp() override { start({}); }

    void start(const LogServiceOptions& options)
    {
        stop();
        m_service = PWBDriverLogService::create(options);
        ASSERT_NE(m_service, nullptr);
        // Opens one connection of the wire's client type for the fixture's task. A failed ASSERT
        // here returns only from start(), but gtest still records the failure.
        ASSERT_EQ(m_service->newUserClient(m_task, nullptr, wire::kUserClientType, nullptr, &m_client),
                  kIOReturnSuccess);
    }

    void stop()
    {
        // Closes the client before terminating its service, and nulls both so that TearDown's stop
        // after a test's own start() does not close or release anything twice.
        if (m_client) {
            m_client->clientClose();
            m_client->release();
            m_client = nullptr;
        }
        if (m_service) {
            m_service->terminate(kIOServiceSynchronous);
            m_service->release();
            m_service = nullptr;
        }
    }

    void TearDown() override
    {
        stop();
        // Released only after stop(), so the service and the client opened for this task are gone
        // first.
        m_task->release();
    }

    IOReturn call(uint32_t selector, const void* in, uint32_t in_size, void* out, uint32_t out_size)
    {
        // Only the structure input and output fields are filled. Scalar fields stay zeroed, and
        // the selector travels both in the arguments and as the first parameter.
        IOExternalMethodArguments arguments {};
        arguments.version = kIOExternalMethodArgumentsCurrentVersion;
        arguments.selector = selector;
        arguments.structureInput = in;
        arguments.structureInputSize = in_size;
        arguments.structureOutput = out;
        arguments.structureOutputSize = out_size;
        return m_client->externalMethod(selector, &arguments, nullptr, nullptr, nullptr);
    }

    IOReturn post(const wire::Message& m)
    {
        // Preset to all ones so that a success which leaves the reply untouched fails the check. A
        // successful message must write exactly 0.
        uint32_t reply = 0xFFFFFFFF;
        const IOReturn result = call(wire::kMethodMessage, &m, sizeof m, &reply, sizeof reply);
        EXPECT_TRUE(result != kIOReturnSuccess || reply == 0);
        return result;
    }

    // Members initialise in declaration order, so the manual clock (starting at 7 s) is installed
    // before the task and service exist. The service stamps entries from it.
    kern::ManualClock m_clock { 7'000'000'000 };
    kern::ScopedClock m_scoped_clock { m_clock };
    kern::Task* m_task = kern::Task::create(4242, "userlog-test");
    PWBDriverLogService* m_service = nullptr;
    IOUserClient* m_client = nullptr;
};

TEST_F(LogUserClientTest, OnlyConnectionsOfTypeZeroOpen)
{
    IOUserClient* other = nullptr;
    // Type 1 is refused and leaves the out pointer null. The fixture's own connection is the only
    // one open until clientClose drops the count to 0 and makes the client inactive.
    EXPECT_EQ(m_service->newUserClient(m_task, nullptr, 1, nullptr, &other), kIOReturnBadArgument);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(m_service->openUserClients(), 1u);

    m_client->clientClose();
    EXPECT_EQ(m_service->openUserClients(), 0u);
    EXPECT_TRUE(m_client->isInactive());
}

TEST_F(LogUserClientTest, AnswersTheVersionInSixteenBytes)
{
    uint32_t reply[4] = { 1, 2, 3, 4 };
    EXPECT_EQ(call(wire::kMethodVersion, nullptr, 0, reply, sizeof reply), kIOReturnSuccess);
    EXPECT_EQ(reply[0], 0x3005u);
    EXPECT_EQ(reply[1] | reply[2] | reply[3], 0u);
}

TEST_F(LogUserClientTest, AMessageBecomesAnEntryOfItsChannelWithTheServicesTime)
{
    // The entry gets the service's clock, 7'000'000'000 + 55 ns, not a time from the sender. The
    // tag alone selects the channel.
    m_clock.advance(55);
    EXPECT_EQ(post(message(wire::kTagStd, 0x7D248D, 0x10100, 9)), kIOReturnSuccess);
    EXPECT_EQ(post(message(wire::kTagRlt, (290u << 13) | 4, 0x4200, -3)), kIOReturnSuccess);

    const auto std = m_service->standard().read_new();
    ASSERT_EQ(std.size(), 1u);
    EXPECT_EQ(std[0].message_id, 0x7D248Du);
    EXPECT_EQ(std[0].category, 0x10100u);
    EXPECT_EQ(std[0].time_ns, 7'000'000'055u);
    EXPECT_EQ(std[0].args[0], 9);
    EXPECT_EQ(std[0].args[3], -9);

    const auto rlt = m_service->realtime().read_new();
    ASSERT_EQ(rlt.size(), 1u);
    EXPECT_EQ(rlt[0].message_id, (290u << 13) | 4u);
    EXPECT_EQ(rlt[0].category, 0x4200u);
}

TEST_F(LogUserClientTest, RefusesMalformedCallsAndWritesNothing)
{
    const wire::Message good = message(wire::kTagStd, 1, 0x40);
    // A good message copied into 64 bytes lets the 55- and 57-byte cases read valid data. The
    // message must be exactly sizeof wire::Message (56) and the reply exactly 4 bytes.
    uint8_t bytes[64] {};
    std::memcpy(bytes, &good, sizeof good);
    uint32_t reply[4] {};

    struct Case {
        const char* what;
        uint32_t selector;
        const void* in;
        uint32_t in_size;
        uint32_t out_size;
    };
    const wire::Message other_tag = message(0x58585858, 1, 0x40);
    // Category 0 is how the reader recognises a slot still being written, so an entry posted with
    // it would stop the reader at that slot.
    const wire::Message no_category = message(wire::kTagRlt, 1, 0);
    // Every case answers BadArgument, including a version call with input or a 12-byte reply, and
    // selectors 1 and 2, which are not user methods.
    const Case cases[] = {
        { "short message", wire::kMethodMessage, bytes, 55, 4 },
        { "long message", wire::kMethodMessage, bytes, 57, 4 },
        { "long reply", wire::kMethodMessage, bytes, 56, 8 },
        { "unknown channel", wire::kMethodMessage, &other_tag, sizeof other_tag, 4 },
        { "category 0 would stall the reader", wire::kMethodMessage, &no_category, sizeof no_category, 4 },
        { "short version reply", wire::kMethodVersion, nullptr, 0, 12 },
        { "version with input", wire::kMethodVersion, bytes, 4, 16 },
        { "unknown selector", 1, nullptr, 0, 0 },
        { "kernel request number", 2, nullptr, 0, 0 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.selector, c.in, c.in_size, reply, c.out_size), kIOReturnBadArgument) << c.what;
    // No refused call advanced either channel's write count.
    EXPECT_EQ(m_service->standard().write_count() + m_service->realtime().write_count(), 0u);
}

TEST_F(LogUserClientTest, LendsEachChannelsStateReadOnlyFromSharedMemory)
{
    struct Case {
        uint32_t type;
        LogChannel* channel;
    };
    // Memory type 0x100 lends the standard channel's state record and 0x200 the realtime one. Each
    // descriptor covers the 96-byte record in place, marked read-only, and is backed by shared
    // memory that has a descriptor, offset and length.
    for (const Case& c : { Case { 0x100, &m_service->standard() }, Case { 0x200, &m_service->realtime() } }) {
        IOOptionBits options = 0;
        IOMemoryDescriptor* memory = nullptr;
        ASSERT_EQ(m_client->clientMemoryForType(c.type, &options, &memory), kIOReturnSuccess);
        EXPECT_EQ(memory->getBytesNoCopy(), c.channel->state());
        EXPECT_EQ(memory->getLength(), 96u);
        EXPECT_EQ(options & kIOMapReadOnly, kIOMapReadOnly);
        int fd = -1;
        uint64_t offset = 0;
        uint64_t length = 0;
        EXPECT_TRUE(kern::shared_memory_of(memory, fd, offset, length)) << "the bridge can pass it to a process";
        EXPECT_EQ(length, 96u);
        memory->release();
    }

    // The kernel client is lent the very same record.
    uint64_t address = 0;
    // The kernel-side log-state request answers the address of the same realtime record that the
    // user client's descriptor wraps.
    const uint32_t tag = wire::kTagRlt;
    wire::Request request {};
    request.version = wire::kProtocolVersion;
    request.request = wire::kRequestLogState;
    request.input = reinterpret_cast<uintptr_t>(&tag);
    request.input_length = sizeof tag;
    request.output = reinterpret_cast<uintptr_t>(&address);
    request.output_length = sizeof address;
    ASSERT_EQ(m_service->message(wire::kServiceMessageType, nullptr, &request), kIOReturnSuccess);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(m_service->realtime().state()));

    IOOptionBits options = 0;
    IOMemoryDescriptor* memory = nullptr;
    // Any other type, 0 included, answers NoMemory and leaves the descriptor null.
    EXPECT_EQ(m_client->clientMemoryForType(0x300, &options, &memory), kIOReturnNoMemory);
    EXPECT_EQ(m_client->clientMemoryForType(0, &options, &memory), kIOReturnNoMemory);
    EXPECT_EQ(memory, nullptr);
}

TEST_F(LogUserClientTest, EntriesStayInTheRingWhateverTheSharedWordsSay)
{
    LogServiceOptions options;
    // An 8-entry ring whose shared index_mask and entries are overwritten with wrong values, and
    // whose write_count sits just below 2^31. Entries still land in the channel's own 8 slots.
    options.ring_entries = 8;
    start(options);
    auto* state = m_service->standard().state();
    state->index_mask = 0xFFFFFFFF;
    state->entries = 0x10;
    state->write_count = 0x7FFFFFFC;

    for (int64_t i = 0; i < 20; ++i)
        ASSERT_EQ(post(message(wire::kTagStd, 100, 0x100, i)), kIOReturnSuccess);
    EXPECT_TRUE(m_service->standard().guards_intact());
    EXPECT_EQ(state->write_count, 0x7FFFFFFCu + 20);
    // The last message, i = 19, takes count 0x7FFFFFFC + 19 = 0x8000000F, and 0x8000000F & 7 = 7,
    // so slot 7 holds args[0] 19.
    EXPECT_EQ(m_service->standard().slot((0x7FFFFFFCu + 19) & 7).args[0], 19);
}

TEST_F(LogUserClientTest, ATriggerFreezesBothChannelsAfterFiftyMessages)
{
    // The first message with category 0x40 starts a countdown that a second trigger does not
    // restart. The 50th message, counting the trigger, clears the enable flags of both channels.
    // All 50 entries are still recorded.
    LogChannel& standard = m_service->standard();
    standard.set_enable_flags(0xFFFFFFFF);
    m_service->realtime().set_enable_flags(0xFFFFFFFF);
    standard.set_trigger_mask(0x40);

    ASSERT_EQ(post(message(wire::kTagStd, 1, 0x40)), kIOReturnSuccess);
    ASSERT_EQ(post(message(wire::kTagStd, 2, 0x40)), kIOReturnSuccess) << "does not restart the countdown";
    for (uint32_t id = 3; id < 50; ++id)
        ASSERT_EQ(post(message(wire::kTagStd, id, 0x100)), kIOReturnSuccess);
    EXPECT_EQ(standard.enable_flags(), 0xFFFFFFFFu) << "49 messages in";
    ASSERT_EQ(post(message(wire::kTagStd, 50, 0x100)), kIOReturnSuccess);
    EXPECT_EQ(standard.enable_flags(), 0u);
    EXPECT_EQ(m_service->realtime().enable_flags(), 0u);
    EXPECT_EQ(standard.read_new().size(), 50u);
}

} // namespace
