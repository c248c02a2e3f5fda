// What the plug-in posts to the log where the log is all the MIDI server's user would have: a
// send that finds its ring full, and a mixer with more MIDI ports than the block has rings for;
// and how a known mixer's entities follow the port counts listed for it. The posts are kept in
// memory by the recording log client this binary links.

#include "PWB_UserLib.h"
#include "RecordingLogClient.h"
#include "SleepDrivenClock.h"
#include "SornMIDIDriver.h"

#include <CoreMIDI/CoreMIDI.h>
#include <CoreMIDI/MIDIDriver.h>
#include <coremidi/MidiServer.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace krel::sorn;

struct SornMIDIDriverTestPeer {
    static void attach(SornMIDIDriver& driver, MIDI_BUFFER_BLOCK* block) { driver.m_block = block; }
    static void detach(SornMIDIDriver& driver) { driver.m_block = nullptr; }
    static void route(SornMIDIDriver& driver, MIDIDeviceRef device, uint32_t slot)
    {
        driver.m_deviceCache[0] = device;
        driver.m_routes[0] = { 0x02C3A11001800001ull, slot, 1, true };
    }
    static MIDIEndpointRef source(SornMIDIDriver& driver, int position, int port)
    {
        return driver.m_sourceCache[position][port];
    }
    static uint32_t from_ports(SornMIDIDriver& driver, int position) { return driver.m_routes[position].fromPorts; }
};

namespace {

// No kernel host: set before the first IOKit call of the process.
const bool kNoKernelHost = ::setenv("ZELKFW_KERNEL_SOCKET", "/nonexistent/zelkfw-midi-post-tests.sock", 1) == 0;

constexpr uint32_t kSlot = 2;
constexpr uint32_t kRealTimeError = kPWBCatMIDI | kPWBCatError;

class SornMIDIPostsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kNoKernelHost);
        std::string error;
        m_server = coremidi::MidiServer::create({ "" }, &error);
        ASSERT_TRUE(m_server) << error;
        // The server's driver, so that its devices are the driver's own from one pass to the
        // next; the test keeps a reference of its own. Its start finds no kernel host.
        m_driver = new SornMIDIDriver;
        (*m_driver->Self())->AddRef(m_driver->Self());
        ASSERT_TRUE(m_server->add_driver(m_driver->Self(), SornMIDIDriver::FactoryID(), &error)) << error;
        m_server->start();
        m_block.reset(static_cast<MIDI_BUFFER_BLOCK*>(std::calloc(1, sizeof(MIDI_BUFFER_BLOCK))));
        SornMIDIDriverTestPeer::attach(*m_driver, m_block.get());
        recording_log::take();
    }
    void TearDown() override
    {
        SornMIDIDriverTestPeer::detach(*m_driver);
        (*m_driver->Self())->Release(m_driver->Self());
    }

    struct FreeBlock {
        void operator()(MIDI_BUFFER_BLOCK* block) const { std::free(block); }
    };

    std::unique_ptr<coremidi::MidiServer> m_server;
    std::unique_ptr<MIDI_BUFFER_BLOCK, FreeBlock> m_block;
    SornMIDIDriver* m_driver = nullptr;
};

TEST_F(SornMIDIPostsTest, ASendThatFindsItsRingFullPostsOneRealTimeErrorAndStillSendsEveryByte)
{
    MIDIDeviceRef device = 0;
    ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), nullptr, nullptr, &device), noErr);
    SornMIDIDriverTestPeer::route(*m_driver, device, kSlot);
    DEVICE_MIDI_BUFFER& ring = m_block->rings[kMIDIHostToDevice][kSlot][0];
    // The kernel takes one entry each time the sender sleeps.
    SleepDrivenClock clock([&] { ring.read_index = (ring.read_index + 1) & kMIDIRingIndexMask; });

    struct Case {
        const char* what;
        uint32_t read;
        uint32_t write;
        size_t errors;
    };
    const Case cases[] = {
        { "room for every byte", 0, 0, 0 },
        { "room for two of four", 5, 2, 0 },
        { "full at the start", 5, 4, 1 },
        { "full at the start, wrapped", 0, 1023, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ring.read_index = c.read;
        ring.write_index = c.write;
        std::vector<Byte> buffer(64);
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
        const Byte note[] = { 0x90, 0x3C, 0x7F, 0x3E };
        MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), 0, sizeof note, note);
        recording_log::take();
        EXPECT_EQ(m_driver->Send(list, reinterpret_cast<void*>(uintptr_t(device)), nullptr), noErr);
        EXPECT_EQ(recording_log::count_realtime(recording_log::take(), kRealTimeError), c.errors);
        EXPECT_EQ(ring.write_index, (c.write + 4) & kMIDIRingIndexMask);
        EXPECT_EQ(ring.bytes[(c.write + 3) & kMIDIRingIndexMask], 0x3E);
    }
}

TEST_F(SornMIDIPostsTest, AMixerWithTwentyPortsGetsTwentyEntitiesOfWhichSixteenAreCached)
{
    ioctl::DEVICE_MIDI_INFO info {};
    info.count = 1;
    info.devices[0].guid64 = 0x02C3A11001800001ull;
    info.devices[0].idx = kSlot;
    info.midi_to_device[0] = 20;
    info.midi_from_device[0] = 18;
    m_driver->PublishMixers(info);

    const std::vector<recording_log::Post> posts = recording_log::take();
    EXPECT_EQ(recording_log::count_realtime(posts, kRealTimeError), 1u);
    const coremidi::SetupRecord setup = m_server->setup().snapshot();
    ASSERT_EQ(setup.devices.size(), 1u);
    const MIDIDeviceRef device = setup.devices[0].id;
    ASSERT_EQ(MIDIDeviceGetNumberOfEntities(device), 20u);
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(SornMIDIDriverTestPeer::source(*m_driver, 0, k), MIDIEntityGetSource(MIDIDeviceGetEntity(device, k), 0))
            << "port " << k;
    EXPECT_EQ(SornMIDIDriverTestPeer::from_ports(*m_driver, 0), 16u) << "input is read from the block's 16 rings";
}

// A known mixer's entities follow the port count the kernel lists for it, except that no ports
// at all is a count not read yet (a host lists its mixers before its first streaming restart reads
// their streams): the entities stay, and so do the references clients hold of them.
TEST_F(SornMIDIPostsTest, AKnownMixerListedWithoutPortsKeepsItsEntitiesAndAShrinkingOneLosesItsSurplus)
{
    struct Step {
        const char* what;
        uint32_t to;
        uint32_t from;
        size_t entities;
    };
    const Step steps[] = {
        { "listed with its ports", 4, 3, 4 },
        { "listed again before its streams are read", 0, 0, 4 },
        { "its streams read again", 4, 3, 4 },
        { "fewer ports", 2, 1, 2 },
        { "no ports read yet once more", 0, 0, 2 },
        { "more ports", 1, 3, 3 },
    };
    ioctl::DEVICE_MIDI_INFO info {};
    info.count = 1;
    info.devices[0].guid64 = 0x02C3A11001800001ull;
    info.devices[0].idx = kSlot;
    MIDIDeviceRef device = 0;
    std::vector<MIDIEntityRef> entities;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        info.midi_to_device[0] = step.to;
        info.midi_from_device[0] = step.from;
        m_driver->PublishMixers(info);
        const coremidi::SetupRecord setup = m_server->setup().snapshot();
        ASSERT_EQ(setup.devices.size(), 1u);
        if (!device)
            device = setup.devices[0].id;
        EXPECT_EQ(setup.devices[0].id, device);
        ASSERT_EQ(MIDIDeviceGetNumberOfEntities(device), step.entities);
        for (size_t k = 0; k < step.entities; ++k) {
            const MIDIEntityRef entity = MIDIDeviceGetEntity(device, k);
            if (k < entities.size())
                EXPECT_EQ(entity, entities[k]) << "entity " << k << " was made anew";
            else
                entities.push_back(entity);
            EXPECT_EQ(SornMIDIDriverTestPeer::source(*m_driver, 0, int(k)), MIDIEntityGetSource(entity, 0));
        }
        entities.resize(step.entities);
    }
}

} // namespace
