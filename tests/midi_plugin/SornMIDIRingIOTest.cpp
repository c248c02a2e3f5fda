// The driver's MIDI paths over a MIDI buffer block in plain memory: Send into the host-to-device
// rings, MIDIDataReceived out of the device-to-host rings, EnableSource, and what a hostile
// process writing into the shared block can and cannot make them do.

#include "SleepDrivenClock.h"
#include "SornMIDIDriver.h"

#include <CoreMIDI/CoreMIDI.h>
#include <CoreMIDI/MIDIDriver.h>
#include <coremidi/MidiServer.h>

#include <cf/Clock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace krel::sorn;

// Stands in for device publication and the kernel connection: a mapped block and one mixer.
struct SornMIDIDriverTestPeer {
    // Points the driver at the test's zeroed block, so its ring reads and writes land in memory
    // the test can inspect and tamper with.
    static void attach(SornMIDIDriver& driver, MIDI_BUFFER_BLOCK* block) { driver.m_block = block; }
    // Clears the block pointer before the driver is released, so the driver holds no pointer into
    // the block that the fixture frees later, when its members are destroyed.
    static void detach(SornMIDIDriver& driver) { driver.m_block = nullptr; }
    static void route(SornMIDIDriver& driver, int position, MIDIDeviceRef device, uint32_t slot, uint32_t fromPorts,
        MIDIEndpointRef source0)
    {
        driver.m_deviceCache[position] = device;
        // The route's first field is a constant plus the position, so each position gets a
        // distinct value. Then come the mixer's slot, its port count and the online flag, which
        // starts true.
        driver.m_routes[position] = { 0x02C3A11001800001ull + uint64_t(position), slot, fromPorts, true };
        // Only port 0's source is cached, which matches the one-source entity made in SetUp.
        driver.m_sourceCache[position][0] = source0;
    }
    static void set_online(SornMIDIDriver& driver, int position, bool online) { driver.m_routes[position].online = online; }
};

namespace {

constexpr uint32_t kSlot = 3;   // the mixer's slot, not its list position (0)

class SornMIDIRingIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // An in-process MIDI server; on failure it returns null and fills `error`.
        m_server = coremidi::MidiServer::create({ "" }, &error);
        ASSERT_TRUE(m_server) << error;
        m_server->start();
        // One device with one entity that has one source and one destination. Its ref doubles as
        // the destination's first ref con in send().
        ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), nullptr, nullptr, &m_device), noErr);
        MIDIEntityRef entity = 0;
        ASSERT_EQ(MIDIDeviceAddEntity(m_device, CFSTR("Zelk FireWire Port 1"), false, 1, 1, &entity), noErr);
        m_source = MIDIEntityGetSource(entity, 0);
        // Each delivered packet is kept as its own byte vector, so tests see exactly how the
        // driver split the input into packets.
        ASSERT_EQ(m_server->add_monitor(m_source, [this](MIDIEndpointRef, const MIDIPacketList& list) {
            const MIDIPacket* packet = &list.packet[0];
            for (UInt32 i = 0; i < list.numPackets; ++i, packet = MIDIPacketNext(packet))
                m_received.emplace_back(packet->data, packet->data + packet->length);
        }, &m_monitor), noErr);

        // calloc zeroes every ring, so all read and write indexes start at 0. FreeBlock pairs the
        // release with std::free to match.
        m_block.reset(static_cast<MIDI_BUFFER_BLOCK*>(std::calloc(1, sizeof(MIDI_BUFFER_BLOCK))));
        m_driver = new SornMIDIDriver;
        SornMIDIDriverTestPeer::attach(*m_driver, m_block.get());
        // List position 0 is routed to slot kSlot with one port. Tests must therefore find output
        // in slot 3's rings, not slot 0's.
        SornMIDIDriverTestPeer::route(*m_driver, 0, m_device, kSlot, 1, m_source);
    }
    void TearDown() override
    {
        m_server->remove_monitor(m_monitor);
        SornMIDIDriverTestPeer::detach(*m_driver);
        (*m_driver->Self())->Release(m_driver->Self());
    }

    // Port 0's ring in each direction for the mixer's slot: the ring Send fills and the ring
    // MIDIDataReceived drains.
    DEVICE_MIDI_BUFFER& out_ring() { return m_block->rings[kMIDIHostToDevice][kSlot][0]; }
    DEVICE_MIDI_BUFFER& in_ring() { return m_block->rings[kMIDIDeviceToHost][kSlot][0]; }

    // Sends one packet to the mixer's port 0 with the destination's ref cons.
    void send(const std::vector<Byte>& bytes, MIDITimeStamp stamp = 0, void* refCon1 = nullptr,
        void* refCon2 = nullptr, OSStatus expected = noErr)
    {
        // The 64 spare bytes leave room for the packet list and packet headers around the payload.
        std::vector<Byte> buffer(bytes.size() + 64);
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
        MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), stamp, bytes.size(), bytes.data());
        // A null refCon1 falls back to the device ref, so send() cannot pass unset ref cons; tests
        // that need them call Send directly.
        void* device = refCon1 ? refCon1 : reinterpret_cast<void*>(uintptr_t(m_device));
        EXPECT_EQ(m_driver->Send(list, device, refCon2), expected);
    }

    // What the kernel's receive path does: entries, then the index.
    void produce(const std::vector<Byte>& bytes, uint64_t stamp)
    {
        // Masking keeps the producer inside the ring even when a test has left a hostile write
        // index behind.
        uint32_t w = in_ring().write_index & kMIDIRingIndexMask;
        for (Byte b : bytes) {
            in_ring().bytes[w] = b;
            in_ring().stamps[w] = stamp;
            w = midi_ring_next(w);
        }
        // The release store publishes the bytes and stamps before the new index, so a reader that
        // loads the index with acquire sees complete entries.
        __atomic_store_n(&in_ring().write_index, w, __ATOMIC_RELEASE);
    }

    struct FreeBlock {
        void operator()(MIDI_BUFFER_BLOCK* block) const { std::free(block); }
    };

    std::unique_ptr<coremidi::MidiServer> m_server;
    MIDIDeviceRef m_device = 0;
    MIDIEndpointRef m_source = 0;
    int m_monitor = 0;
    std::vector<std::vector<Byte>> m_received;
    std::unique_ptr<MIDI_BUFFER_BLOCK, FreeBlock> m_block;
    SornMIDIDriver* m_driver = nullptr;
};

TEST_F(SornMIDIRingIOTest, SendWritesEachByteWithItsPacketsStampIntoTheMixersSlot)
{
    // Both indexes at 1023 make an empty ring whose next entry is the last one, so a three-byte
    // send must wrap: entries 1023, 0 and 1, ending at index 2.
    out_ring().write_index = 1023;
    out_ring().read_index = 1023;
    send({ 0x90, 0x3C, 0x7F }, 1);
    // Written from entry 1023 on, wrapping to 0; a computed stamp of 1 (taken) is written as 2.
    EXPECT_EQ(out_ring().write_index, 2u);
    EXPECT_EQ(out_ring().bytes[1023], 0x90);
    EXPECT_EQ(out_ring().bytes[0], 0x3C);
    EXPECT_EQ(out_ring().bytes[1], 0x7F);
    EXPECT_EQ(out_ring().stamps[1023], 2u);
    EXPECT_EQ(out_ring().stamps[1], 2u);
    EXPECT_EQ(out_ring().read_index, 1023u) << "the kernel's index is only read";
    // Slot 0's ring stays untouched, which shows that Send indexes by the route's slot and not by
    // the list position.
    EXPECT_EQ(m_block->rings[kMIDIHostToDevice][0][0].write_index, 0u) << "not the ring of list position 0";
}

TEST_F(SornMIDIRingIOTest, SendRefusesWhatItCannotRouteToAListedMixer)
{
    struct Case {
        const char* what;
        void* refCon1;
        void* refCon2;
    };
    const Case cases[] = {
        // A destination kept from an earlier run whose mixer is absent: ref cons unset.
        { "unset ref cons", nullptr, nullptr },
        { "another device", reinterpret_cast<void*>(uintptr_t(m_device + 1000)), nullptr },
        { "a device ref with high bits", reinterpret_cast<void*>((uintptr_t(1) << 40) | m_device), nullptr },
        { "port 16", reinterpret_cast<void*>(uintptr_t(m_device)), reinterpret_cast<void*>(uintptr_t(16)) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list is built here rather than through send(), so a null refCon1 reaches Send
        // unchanged.
        std::vector<Byte> buffer(64);
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
        const Byte note[] = { 0x90, 0x3C, 0x7F };
        MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), 0, 3, note);
        EXPECT_EQ(m_driver->Send(list, c.refCon1, c.refCon2), kMIDINoConnection);
    }
    // A mixer unplugged since its route was made.
    SornMIDIDriverTestPeer::set_online(*m_driver, 0, false);
    // The ref cons are valid here, so only the offline flag can cause the refusal. The loop below
    // checks that no slot's ring was written.
    send({ 0x90, 0x3C, 0x7F }, 0, nullptr, nullptr, kMIDINoConnection);
    for (uint32_t slot = 0; slot < kMIDIDeviceSlots; ++slot)
        EXPECT_EQ(m_block->rings[kMIDIHostToDevice][slot][0].write_index, 0u) << "slot " << slot;
}

TEST_F(SornMIDIRingIOTest, AFullRingMakesTheSendWaitForTheKernelAndOverwritesNothingPending)
{
    out_ring().read_index = 5;
    // (2 - 5) & 1023 = 1021 pending. One entry always stays free, so two bytes fit at entries 2
    // and 3 before the sender must wait.
    out_ring().write_index = 2;   // 1021 pending: room for two more
    // The kernel takes one entry each time the sender sleeps.
    SleepDrivenClock clock([this] { out_ring().read_index = (out_ring().read_index + 1) & kMIDIRingIndexMask; });
    out_ring().bytes[7] = 0xAA;   // pending until the third sleep
    send({ 0x90, 0x3C, 0x7F, 0x3E, 0x7F });
    // Trace: bytes go to entries 2 and 3, and the ring is full. Each sleep moves the read index to
    // 6, 7 and then 8, which frees entries 4, 5 and 6 in turn. Three sleeps leave the write index
    // at 7, and entry 7 is never reached.
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(out_ring().write_index, 7u);
    EXPECT_EQ((std::vector<Byte> { out_ring().bytes + 2, out_ring().bytes + 8 }),
        (std::vector<Byte> { 0x90, 0x3C, 0x7F, 0x3E, 0x7F, 0xAA }));
}

TEST_F(SornMIDIRingIOTest, ARingThatStopsDrainingOrAMixerThatGoesEndsTheSendWithAnError)
{
    struct Case {
        const char* what;
        bool unplug;
        OSStatus expected;
        int sleeps;
    };
    for (const Case& c : { Case { "no byte taken for two seconds", false, kMIDIMessageSendErr, 2000 },
                           Case { "the mixer unplugged meanwhile", true, kMIDINoConnection, 1 } }) {
        SCOPED_TRACE(c.what);
        // Each case starts with the mixer online, whatever the previous case left behind.
        SornMIDIDriverTestPeer::set_online(*m_driver, 0, true);
        out_ring().read_index = 5;
        out_ring().write_index = 2;
        // Entry 5 is the oldest pending entry, at the read index. The two bytes that fit go to
        // entries 2 and 3, and the third byte must never land on entry 5.
        out_ring().bytes[5] = 0xAA;
        // The first case never drains the ring, so the sender keeps sleeping until it gives up
        // after 2000 sleeps. In the second case the first sleep takes the mixer offline, which
        // ends the send after one sleep.
        SleepDrivenClock clock([&] {
            if (c.unplug)
                SornMIDIDriverTestPeer::set_online(*m_driver, 0, false);
        });
        send({ 0x90, 0x3C, 0x7F, 0x3E }, 0, nullptr, nullptr, c.expected);
        EXPECT_EQ(out_ring().write_index, 4u) << "what found room went; nothing more";
        EXPECT_EQ(out_ring().bytes[5], 0xAA) << "a pending entry was overwritten";
        EXPECT_EQ(clock.sleeps, c.sleeps);
    }
}

TEST_F(SornMIDIRingIOTest, HostileIndexesNeverSendTheProducerOutOfBounds)
{
    // Canaries in the rings on both sides of the one written.
    DEVICE_MIDI_BUFFER& after = m_block->rings[kMIDIHostToDevice][kSlot][1];
    // Canary in port 1's ring, right after the ring being written. Any overrun past port 0's ring
    // would change it.
    after.write_index = 0xC0FFEE;
    for (uint32_t hostile : { 1024u, 1025u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000400u }) {
        SCOPED_TRACE(hostile);
        out_ring().write_index = hostile;
        // The XOR only touches bits 16 and above, so the read and write indexes agree in their low
        // ten bits. Values such as 1024 and 0x80000400 mask to 0.
        out_ring().read_index = hostile ^ 0x5A5A0000u;
        send({ 0x90, 0x3C, 0x7F });
        EXPECT_LT(out_ring().write_index, 1024u);
        EXPECT_EQ(after.write_index, 0xC0FFEEu);
        // This is the last ring of the preceding slot. calloc left it zero, so a write before port
        // 0's ring would show up here.
        EXPECT_EQ(m_block->rings[kMIDIHostToDevice][kSlot - 1][kMIDIPortsPerDevice - 1].bytes[0], 0);
    }
}

TEST_F(SornMIDIRingIOTest, HostileIndexesNeverSendTheConsumerOutOfBoundsOrAround)
{
    // The source must be enabled, or MIDIDataReceived leaves the ring alone and the catch-up
    // checks below would prove nothing.
    ASSERT_EQ(m_driver->EnableSource(m_source, true), 0);
    struct Case {
        uint32_t read;
        uint32_t write;
    };
    // Each pass ends, reads only inside the ring and takes at most a ring's worth.
    const Case cases[] = { { 0, 1024 }, { 1024, 0 }, { 5, 0xFFFFFFFF }, { 0xFFFFFFFF, 0x7FFFFFFF }, { 3, 2 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.read << " " << c.write);
        in_ring().read_index = c.read;
        in_ring().write_index = c.write;
        m_received.clear();
        m_driver->MIDIDataReceived();
        EXPECT_LT(in_ring().read_index, 1024u);
        EXPECT_EQ(in_ring().read_index, c.write & 1023u) << "caught up with the masked write position";
    }
    // After the storm, input flows again.
    m_received.clear();
    // The last case left both indexes at 2, so these bytes go to entries 2, 3 and 4 and the write
    // index becomes 5.
    produce({ 0x90, 0x3C, 0x7F }, 1000);
    m_driver->MIDIDataReceived();
    EXPECT_EQ(m_received, (std::vector<std::vector<Byte>> { { 0x90, 0x3C, 0x7F } }));
}

TEST_F(SornMIDIRingIOTest, InputReachesAnEnabledSourceOnlyAndEnablingDropsWhatWaited)
{
    produce({ 0x90, 0x3C, 0x7F }, 1000);
    m_driver->MIDIDataReceived();
    EXPECT_TRUE(m_received.empty()) << "not enabled: left in the ring";
    // A disabled source leaves its input pending: the read index stays at 0.
    EXPECT_EQ(in_ring().read_index, 0u);

    ASSERT_EQ(m_driver->EnableSource(m_source, true), 0);
    // Enabling moves the read index up to the write index, so the three bytes produced before are
    // never delivered.
    EXPECT_EQ(in_ring().read_index, 3u) << "what arrived while disabled is dropped";
    produce({ 0x90, 0x3E, 0x7F, 0x40 }, 2000);
    // 0x40 then 0x00 arrive without a status byte, the second one later. The expected output shows
    // them delivered as one complete 0x90 message, with the status taken from the note before.
    produce({ 0x00 }, 3000);
    m_driver->MIDIDataReceived();
    EXPECT_EQ(m_received, (std::vector<std::vector<Byte>> { { 0x90, 0x3E, 0x7F }, { 0x90, 0x40, 0x00 } }));
    EXPECT_EQ(in_ring().read_index, in_ring().write_index);
}

} // namespace
