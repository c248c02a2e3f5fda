// The kernel host's FireWire device-access handler against requests no well-behaved user library
// sends: every one is answered with a result or ends the connection, and nothing reaches the bus
// that should not.

#include "RawWireClient.h"
#include "SimulatedKernel.h"

#include <sim/mixer/SornMixer.h>

#include <gtest/gtest.h>

namespace fwuser_test {
namespace {

// Each test gets a fresh simulated kernel host with one mixer plugged in, and keeps the mixer's
// GUID.
class DeviceAccessHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_kernel = SimulatedKernel::start(error);
        // If the host can't listen, the test stops here and nothing is plugged.
        ASSERT_TRUE(m_kernel) << error;
        m_guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    }

    std::unique_ptr<SimulatedKernel> m_kernel;
    uint64_t m_guid = 0;
};

ipc::Message raw(uint32_t kind, std::vector<uint8_t> body) { return ipc::Message(kind, std::move(body)); }

ipc::Message read_of(uint32_t request, uint32_t interface, uint32_t length)
{
    // Reads length bytes at the same bus address that the passing read at the end of the first
    // test uses. The final false is the flag byte the malformed-request test overwrites.
    return fwuser_wire::encode(request, fwuser_wire::Read { interface, 0xFFFF, 0xE0000000, length, false });
}

TEST_F(DeviceAccessHandlerTest, AnswersBadRequestsWithAResult)
{
    RawWireClient client;
    // Interface 7 now holds the mixer. Interface 8 is never opened, so it serves the not-open
    // cases.
    ASSERT_EQ(client.open(7, m_guid), 0);

    struct Case {
        const char* what;
        ipc::Message message;
        int32_t result;
    };
    std::vector<Case> cases;
    cases.push_back({ "read of 0 bytes", read_of(1, 7, 0), fwuser_wire::kBadArgument });
    cases.push_back({ "read above the limit", read_of(2, 7, fwuser_wire::kMaxTransferBytes + 1),
                      fwuser_wire::kBadArgument });
    cases.push_back({ "read on an interface that is not open", read_of(3, 8, 4), fwuser_wire::kNotOpen });
    cases.push_back({ "write of no bytes",
                      fwuser_wire::encode(4, fwuser_wire::Write { 7, 0xFFFF, 0xE0000000, false, {} }),
                      fwuser_wire::kBadArgument });
    // m_guid + 1 is not plugged. Interface 9 is unused, so only the missing device can be refused.
    cases.push_back({ "open of a device not on the bus", fwuser_wire::encode(5, fwuser_wire::Open { 9, m_guid + 1 }),
                      fwuser_wire::kNoDevice });
    // Interface 7 already holds m_guid, so opening it again for another GUID is refused as a bad
    // argument.
    cases.push_back({ "the same interface opening another device",
                      fwuser_wire::encode(6, fwuser_wire::Open { 7, m_guid + 1 }), fwuser_wire::kBadArgument });
    cases.push_back({ "close of an interface that is not open", fwuser_wire::encode(7, fwuser_wire::Close { 8 }),
                      fwuser_wire::kNotOpen });
    // 0xE0300000 lies past what the device answers, so the error comes back from the transaction
    // as kIOError.
    cases.push_back({ "read outside the device's windows",
                      fwuser_wire::encode(8, fwuser_wire::Read { 7, 0xFFFF, 0xE0300000, 4, false }),
                      fwuser_wire::kIOError });
    for (const Case& c : cases) {
        auto reply = client.call(c.message);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->result, c.result) << c.what;
        // A refused request carries no bytes.
        EXPECT_TRUE(reply->bytes.empty()) << c.what;
    }
    // Still served, and still holding its device.
    auto reply = client.call(read_of(9, 7, 8));
    // After the eight refusals the connection is still served, interface 7 still holds the device,
    // and an 8-byte read returns 8 bytes.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, fwuser_wire::kSuccess);
    EXPECT_EQ(reply->bytes.size(), 8u);
}

TEST_F(DeviceAccessHandlerTest, MalformedRequestsEndTheConnectionAndFreeItsDevices)
{
    struct Case {
        const char* what;
        ipc::Message message;
    };
    // The body is longer than any valid write can be, because its data alone is one byte past
    // kMaxTransferBytes.
    std::vector<uint8_t> oversized_write(4 + 4 + 2 + 4 + 1 + fwuser_wire::kMaxTransferBytes + 4, 0);
    ipc::Message bad_flag = read_of(1, 7, 4);
    // read_of puts its flag last, so setting that byte to 2 makes a flag that is neither 0 nor 1.
    bad_flag.body.back() = 2;
    ipc::Message trailing = read_of(1, 7, 4);
    trailing.body.push_back(0);
    std::vector<Case> cases;
    cases.push_back({ "empty body", raw(fwuser_wire::kOpen, {}) });
    cases.push_back({ "short open", raw(fwuser_wire::kOpen, { 1, 0, 0, 0, 7, 0 }) });
    cases.push_back({ "trailing bytes", std::move(trailing) });
    cases.push_back({ "flag that is not 0 or 1", std::move(bad_flag) });
    cases.push_back({ "write above the limit", raw(fwuser_wire::kWrite, oversized_write) });
    cases.push_back({ "a reply sent to the host", raw(fwuser_wire::kReply, { 1, 0, 0, 0, 0, 0, 0, 0 }) });
    cases.push_back({ "a kind of the range that does not exist", raw(fwuser_wire::kKindBase + 9, { 1, 0, 0, 0 }) });
    // Each case gets its own client, because a malformed request ends the connection. The client
    // opens interface 7 first so there is a held device to be freed.
    for (Case& c : cases) {
        RawWireClient client;
        ASSERT_EQ(client.open(7, m_guid), 0) << c.what;
        EXPECT_FALSE(client.call(c.message)) << c.what;
        // The host frees the device after the connection closes, not within the failed call, so
        // the test polls.
        EXPECT_TRUE(wait_until([&] { return !m_kernel->is_held(m_guid); })) << c.what;
    }
}

TEST_F(DeviceAccessHandlerTest, WritesReachTheDeviceOnlyThroughAnOpenInterface)
{
    RawWireClient holder;
    RawWireClient intruder;
    ASSERT_EQ(holder.open(1, m_guid), 0);
    // The intruder guesses the holder's interface number: it is not its own.
    auto reply = intruder.call(fwuser_wire::encode(
        1, fwuser_wire::Write { 1, 0xFFFF, 0xE0000000 | 0x34, false, { 0xAA, 0xBB, 0xCC, 0xDD } }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, fwuser_wire::kNotOpen);
    uint32_t nickname = 0;
    m_kernel->with_mixer(m_guid, [&](sim::SornMixer& mixer) { nickname = mixer.registers().quadlet(0x34); });
    // Register 0x34 must not hold the value the intruder tried to write.
    EXPECT_NE(nickname, 0xAABBCCDDu);
}

} // namespace
} // namespace fwuser_test
