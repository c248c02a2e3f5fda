// The isochronous side: the cycle clock, the IRM, DCL programs on local ports, and the simulated
// mixer's streams over them; faults at every set-up step, bus resets and unplugs mid-stream.

#include "FakeNode.h"
#include "IsochRig.h"

#include <firewire/CycleTime.h>
#include <firewire/SimulatedFireWire.h>
#include <kern/Clock.h>
#include <sim/mixer/RegisterLayout.h>
#include <sim/mixer/SornMixer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace fwtest;
using sim::layout::Direction;
namespace sorn = sim::sorn;

// GUID of the simulated host controller. The fixture uses it, and so do the bus that
// stepped_capture builds for itself and the real-time tests' buses.
constexpr uint64_t kHostGuid = 0x0000F1A5000000AA;
// 64 slots in groups of 8 give one group callback every 8 cycles. So 800 cycles make 100 entries
// in groups_seen, and the lost-callback test's 24-cycle runs make three groups each.
constexpr uint32_t kSlots = 64;
constexpr uint32_t kGroup = 8;
constexpr uint32_t kSlotBytes = 512;
constexpr uint32_t kZelkDbs = 11;   // 10 audio channels + MIDI
// Two CIP header quadlets plus 8 data blocks of 11 quadlets: 8 + 8 × 44 = 360 bytes. With the 8
// bytes of cycle stamp and isochronous header in front, a received data packet fills 368 of a
// slot's 512 bytes.
constexpr uint32_t kDataBytes = 8 + 8 * kZelkDbs * 4;
// The value a mixer's channel register holds when no channel is set. StubRemotePort reports all
// ones on release, so a stream's teardown puts the mixer's entry back to this.
constexpr uint32_t kNoChannel = 0xFFFFFFFF;

// A Zelk-i mixer playing its test signal.
std::shared_ptr<sim::SornMixer> signal_mixer(uint32_t serial)
{
    // The mixer is returned unplugged. stepped_capture and the real-time tests each make their own
    // bus outside the fixture and plug it there.
    const sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
    return sim::SornMixer::create(profile, sim::make_guid(profile, serial), {}, sim::AudioInput::signal);
}

// A register write as the host's request would make it, on the bus thread.
void write_mixer_register(fw::SimulatedFireWire& firewire, sim::SornMixer& mixer, uint32_t byte_offset,
                          uint32_t value)
{
    // run_sync runs the write on the bus loop and returns after it has run. The register therefore
    // holds the value when the caller goes on. The value is stored big-endian, as a block write
    // carries it on the wire.
    firewire.bus().loop().run_sync([&] {
        uint8_t wire[4];
        store_be32(wire, value);
        mixer.write_block(0xFFC0, sorn::kRegisterBase + byte_offset, wire, 4);
    });
}

// One received slot, decoded.
struct Received {
    uint32_t cycle_index = 0;   // seconds mod 8 × 8000 + cycle
    // Taken from the isochronous header. It counts the CIP header plus data blocks, so an empty
    // packet has length 8.
    uint32_t length = 0;
    uint32_t channel = 0;
    uint32_t tag = 0;
    uint32_t tcode = 0;
    std::vector<uint8_t> packet;   // CIP header first
    // These accessors index the CIP header bytes directly, so they need packet to hold at least 8
    // bytes.
    uint8_t sid() const { return packet[0]; }
    uint8_t dbs() const { return packet[1]; }
    uint8_t dbc() const { return packet[3]; }
    uint8_t fmt() const { return packet[4]; }
    uint8_t fdf() const { return packet[5]; }
    // Big-endian from bytes 6 and 7. The tests treat 0xFFFF as the SYT of an empty packet.
    uint16_t syt() const { return uint16_t((packet[6] << 8) | packet[7]); }
    // Any bytes past the 8-byte CIP header mean data blocks. The senders here make empty packets
    // exactly 8 bytes long.
    bool data() const { return length > 8; }
    uint32_t quadlet(uint32_t block, uint32_t index) const
    {
        // Data blocks follow the CIP header, dbs quadlets each. For example, block 1, index 3 with
        // dbs 11 reads at 8 + (11 + 3) × 4 = 64.
        return load_be32(&packet[8 + (block * dbs() + index) * 4]);
    }
};

// Splits a receive slot as the receive DCLs lay it out: cycle stamp quadlet, isochronous header
// quadlet, then the packet. The two quadlets are copied in host order, not big-endian, matching
// how the range test compares them.
Received decode(const uint8_t* slot)
{
    uint32_t stamp = 0;
    uint32_t header = 0;
    std::memcpy(&stamp, slot, 4);
    std::memcpy(&header, slot + 4, 4);
    Received r;
    // The stamp has 3 bits of seconds above 13 bits of cycle. Stamp 0x2005 gives seconds 1, cycle
    // 5, so index 8005. The index runs from 0 to 63999.
    r.cycle_index = ((stamp >> 13) & 0x7) * 8000 + (stamp & 0x1FFF);
    // Header layout: length in the top 16 bits, tag in bits 14–15, channel in bits 8–13, tcode in
    // bits 4–7. The range test builds the same quadlet by hand.
    r.length = header >> 16;
    r.channel = (header >> 8) & 0x3F;
    r.tag = (header >> 14) & 0x3;
    r.tcode = (header >> 4) & 0xF;
    // The copy stops at the slot's end. A header length larger than the slot can hold then cuts
    // the packet short instead of reading past the slot.
    r.packet.assign(slot + 8, slot + 8 + std::min<uint32_t>(r.length, kSlotBytes - 8));
    return r;
}

// The SYT's time after the start of the packet's own cycle, in ticks.
int64_t syt_lead(const Received& r)
{
    // The SYT's top nibble names a cycle by the low 4 bits of its cycle count. The low 12 bits are
    // a tick offset within that cycle, out of 3072.
    const uint32_t nibble = r.syt() >> 12;
    // The unsigned subtraction masked to 4 bits counts cycles forward modulo 16. For packet cycle
    // 5 and nibble 7 that is 2; for packet cycle 15 and nibble 1 it is 2 as well, across the wrap.
    const uint32_t cycles_ahead = (nibble - (r.cycle_index % 8000)) & 0xF;
    // Continuing the first example, SYT 0x7400 in cycle 5 gives 2 × 3072 + 1024 = 7168 ticks.
    return int64_t(cycles_ahead) * 3072 + (r.syt() & 0xFFF);
}

// Ticks from SYT b to SYT a on the 16-cycle circle.
int64_t syt_distance(uint16_t a, uint16_t b)
{
    // Each SYT becomes a tick count on a 16-cycle circle of 49152 ticks.
    const int64_t ta = int64_t(a >> 12) * 3072 + (a & 0xFFF);
    const int64_t tb = int64_t(b >> 12) * 3072 + (b & 0xFFF);
    // Adding one full circle keeps the difference non-negative before the modulo. For a = 0x1000
    // and b = 0xF800: 3072 − 48128 + 49152 = 4096.
    return (ta - tb + 16 * 3072) % (16 * 3072);
}

// A node that records the first payload byte of every packet on its channel.
class Recorder final : public fw::NodeDevice {
public:
    // A listener only: every asynchronous request gets address_error. It hears only the one
    // channel given here.
    Recorder(uint64_t guid, uint8_t channel) : m_guid(guid), m_channel(channel) {}
    fw::NodeInfo info() const override
    {
        fw::NodeInfo info;
        info.guid = m_guid;
        return info;
    }
    void attached(fw::BusPort&) override {}
    void detached() override {}
    void bus_reset(uint32_t) override {}
    fw::RCode read_block(uint16_t, fw::Offset48, uint8_t*, size_t) override { return fw::RCode::address_error; }
    fw::RCode write_block(uint16_t, fw::Offset48, const uint8_t*, size_t) override { return fw::RCode::address_error; }
    fw::RCode compare_swap64(uint16_t, fw::Offset48, uint64_t, uint64_t, uint64_t&) override
    {
        return fw::RCode::address_error;
    }
    // The bit for m_channel is the only one set, so packets on every other channel pass this node
    // by.
    uint64_t isoch_listen_mask() const override { return uint64_t(1) << m_channel; }
    void isoch_receive(const fw::CycleInfo& cycle, const fw::IsochPacket& packet) override
    {
        // An empty packet is recorded with 0 so that each cycle still leaves one entry.
        seen.push_back({cycle.count, packet.length ? packet.payload[0] : uint8_t(0)});
    }
    std::vector<std::pair<uint64_t, uint8_t>> seen;   // (cycle, first byte); stepped tests only

private:
    uint64_t m_guid;
    uint8_t m_channel;
};

// A stepped bus: the test thread runs the cycles and the callbacks, and kernel time follows.
class IsochTest : public ::testing::Test {
public:
    // These checks run after the test body, so any stream, port, pool or channel a test left
    // behind, or left started, shows as a failure.
    void TearDown() override
    {
        // Whatever a test set up, it has given everything back.
        EXPECT_EQ(fw::isoch_object_counts(), fw::IsochObjectCounts{});
        EXPECT_EQ(isoch().channels_in_use(), 0u);
        EXPECT_EQ(isoch().bandwidth_available(), fw::IsochBus::kDefaultBandwidthUnits);
        EXPECT_EQ(isoch().started_contexts(), 0u);
    }

    IOFireWireController* bus() { return firewire.controller(); }
    fw::IsochBus& isoch() { return firewire.isoch(); }
    // Steps the bus by that many cycles on the test thread. Packets, DCL programs and group
    // callbacks all happen inside this call.
    void run(uint64_t cycles) { isoch().run(cycles); }

    // Distinct serials give distinct GUIDs, which is why the ppm test passes 2 and 3. EXPECT is
    // used rather than ASSERT because gtest's ASSERT only works in functions returning void.
    sim::SornMixer* plug_mixer(sim::AudioInput input = sim::AudioInput::signal, sim::MixerKnobs knobs = {},
                               uint32_t serial = 1)
    {
        sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
        const uint64_t guid = sim::make_guid(profile, serial);
        std::shared_ptr<sim::SornMixer> mixer = sim::SornMixer::create(profile, guid, knobs, input);
        EXPECT_TRUE(firewire.plug(mixer));
        return mixer.get();
    }
    // Looks the GUID up in the current node list, so it follows node id changes after a reset or
    // unplug. It returns 0 when no node has the GUID.
    uint16_t node_of(uint64_t guid)
    {
        for (const fw::SimulatedNode& node : firewire.nodes())
            if (node.guid == guid)
                return node.node_id;
        return 0;
    }
    void write_register(sim::SornMixer* mixer, uint32_t byte_offset, uint32_t value)
    {
        write_mixer_register(firewire, *mixer, byte_offset, value);
    }
    // A remote port that writes the mixer's TX or RX entry 0 channel register.
    StubRemotePort* remote_for(sim::SornMixer* mixer, Direction entry)
    {
        // The caller owns the new port and must release it after the stream's teardown. The
        // mixer's TX entry pairs with a host receive stream, its RX entry with a host send stream.
        auto* remote = new StubRemotePort;
        const uint32_t offset = entry == Direction::tx ? sim::layout::tx_entry(0, sorn::TxEntry::channel)
                                                       : sim::layout::rx_entry(0, sorn::RxEntry::channel);
        // The lambda captures the fixture and the mixer pointer, so it must not run after either
        // is gone. Tests on a departed mixer clear it before teardown.
        remote->on_allocate = [this, mixer, offset](UInt32 channel) { write_register(mixer, offset, channel); };
        return remote;
    }

    // Members are built in declaration order and destroyed in reverse. The bus is therefore made
    // after the manual clock is installed and torn down before it is removed.
    kern::ManualClock clock{0};
    kern::ScopedClock scoped{clock};
    fw::SimulatedFireWire firewire{kHostGuid, nullptr, &clock};
};

// A send stream's content: 3 data packets and 1 empty one in every 4 cycles (48 kHz), DBC
// continuous, audio sample of frame f, channel c = f × 16 + c, and one MIDI byte per packet on
// port 0 (the block whose counter is a multiple of 8) counting up from 0x10.
struct HostSender {
    uint8_t sid = 0;
    uint8_t dbc = 0;
    // Frames start at 1, so channel c's first sample is 16 + c and never zero. The loopback tests
    // find the first looped frame by its nonzero sample.
    uint32_t frame = 1;
    uint8_t midi = 0x10;
    uint32_t packets = 0;

    // Writes one packet at bytes and returns its length: 8 for an empty packet, kDataBytes for a
    // data packet. The state persists across calls, so the pattern, DBC and frame count run on
    // over the whole stream.
    uint32_t fill(uint8_t* bytes)
    {
        // The post-increment makes packets 0, 1 and 2 data and packet 3 empty, repeating every
        // four calls.
        const bool data = packets++ % 4 != 3;
        // First CIP quadlet: the source id in the top byte, DBS 11, then the current DBC. An empty
        // packet carries the DBC of the next data packet, since dbc only moves after data.
        store_be32(bytes, (uint32_t(sid) << 24) | (kZelkDbs << 16) | dbc);
        // FMT 0x90 and FDF 0x02, the values the receive test reads as 48 kHz. The SYT is 0x1234 on
        // data packets and 0xFFFF on empty ones.
        store_be32(bytes + 4, 0x90020000u | (data ? 0x1234u : 0xFFFFu));
        if (!data)
            return 8;
        // Eight frames per data packet. The first data packet carries frames 1–8, so channel 3 of
        // frame 1 is 1 × 16 + 3 = 19.
        for (uint32_t block = 0; block < 8; ++block, ++frame) {
            uint8_t* q = bytes + 8 + block * kZelkDbs * 4;
            for (uint32_t channel = 0; channel < 10; ++channel)
                store_be32(q + channel * 4, (frame * 16 + channel) & 0xFFFFFF);
            // dbc starts at 0 and steps by 8, so (dbc + block) % 8 equals block. Only block 0
            // carries MIDI, giving one byte per data packet.
            const bool port0 = uint8_t(dbc + block) % 8 == 0;
            // Label 0x81 with the byte in bits 16–23. The loopback sink reads label − 0x80 as the
            // byte count. Blocks without MIDI get 0x80000000.
            store_be32(q + 40, port0 ? 0x81000000u | (uint32_t(midi++) << 16) : 0x80000000u);
        }
        // Wraps at 256 as a uint8_t, matching the receive side's uint8_t DBC arithmetic.
        dbc = uint8_t(dbc + 8);
        return kDataBytes;
    }
};

// The cycle timer keeps seconds from bit 25 and cycles from bit 12. The 16-bit stamp keeps 3 bits
// of seconds above 13 bits of cycle.
TEST(CycleTimeTest, LayoutAndWrap)
{
    struct Case {
        uint64_t cycle_count;
        uint32_t timer;
        uint16_t stamp;
    };
    // For cycle 63999 the stamp is (7 << 13) | 7999 = 57344 + 7999 = 0xFF3F. The timer for that
    // cycle keeps its offset field at zero.
    const Case cases[] = {
        {0, 0x00000000, 0x0000},
        {7999, 7999u << 12, 7999},
        {8000, 1u << 25, 1u << 13},
        {8 * 8000 - 1, (7u << 25) | (7999u << 12), 0xFF3F},
        {8 * 8000, 8u << 25, 0x0000},          // the stamp's seconds wrap at 8
        {128 * 8000 - 1, (127u << 25) | (7999u << 12), 0xFF3F},
        {128 * 8000, 0x00000000, 0x0000},       // the timer's seconds wrap at 128
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycle_count);
        EXPECT_EQ(fw::cycle_timer_of(c.cycle_count), c.timer);
        EXPECT_EQ(fw::cycle_stamp_of(c.cycle_count), c.stamp);
    }
    // Within a cycle the offset counts 24.576 MHz ticks.
    EXPECT_EQ(fw::cycle_timer_at_ns(8000 * 125000ull + 62500), (1u << 25) | 1536u);
}

TEST_F(IsochTest, RunMovesKernelTimeAndTheCycleTimerTogether)
{
    const uint64_t first = isoch().next_cycle();
    run(8000);
    EXPECT_EQ(isoch().next_cycle(), first + 8000);
    EXPECT_EQ(kern::now_ns(), (first + 8000) * fw::kNanosecondsPerCycle);
    UInt32 timer = 0;
    ASSERT_EQ(bus()->getCycleTime(timer), kIOReturnSuccess);
    EXPECT_EQ(timer, fw::cycle_timer_of(first + 8000));
    // Time moved on by other means: those cycles pass without anything on the bus.
    clock.advance(fw::kNanosecondsPerCycle * 10);
    // The clock moved 10 cycles with no run. The next step counts those 10 as passed and then runs
    // one, so next_cycle becomes first + 8000 + 11.
    run(1);
    EXPECT_EQ(isoch().next_cycle(), first + 8000 + 10 + 1);
}

TEST_F(IsochTest, ReceivePortGetsTheMixersPacketsWithCipDbcAndSyt)
{
    sim::SornMixer* mixer = plug_mixer();
    StubRemotePort* remote = remote_for(mixer, Direction::tx);
    Stream rx(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
    std::vector<Received> packets;
    rx.sink = [&](uint32_t, const uint8_t* slot) { packets.push_back(decode(slot)); };
    ASSERT_EQ(rx.build(remote, kDataBytes), kIOReturnSuccess);
    EXPECT_EQ(remote->allocations, 1);
    EXPECT_EQ(mixer->tx_channel(0), rx.channel()->getChannel());
    // Streaming starts only once the global enable is set, after build has written the channel
    // through the remote port.
    write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
    ASSERT_EQ(rx.start(), kIOReturnSuccess);
    run(800);

    ASSERT_EQ(packets.size(), 800u);
    // One group callback per 8 slots: 800 / 8 = 100.
    EXPECT_EQ(rx.groups_seen.size(), 100u);
    // The SID in the CIP header is the low 6 bits of the mixer's current node id.
    const uint8_t sid = uint8_t(node_of(mixer->guid()) & 0x3F);
    int data = 0;
    uint64_t frame = 0;
    const Received* previous_data = nullptr;
    for (size_t i = 0; i < packets.size(); ++i) {
        const Received& p = packets[i];
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_EQ(p.cycle_index, (packets[i - 1].cycle_index + 1) % 64000);   // one per cycle
        }
        ASSERT_EQ(p.channel, rx.channel()->getChannel());
        ASSERT_EQ(p.tag, 1u);
        ASSERT_EQ(p.tcode, 0xAu);
        ASSERT_EQ(p.sid(), sid);
        ASSERT_EQ(p.dbs(), kZelkDbs);
        ASSERT_EQ(p.fmt(), 0x90);
        ASSERT_EQ(p.fdf(), 2);   // 48 kHz
        if (i > 0) {
            const Received& before = packets[i - 1];
            // DBC moves by 8 after a data packet and stays the same after an empty one, as
            // HostSender also does.
            ASSERT_EQ(p.dbc(), uint8_t(before.dbc() + (before.data() ? 8 : 0)));
        }
        if (!p.data()) {
            ASSERT_EQ(p.length, 8u);
            ASSERT_EQ(p.syt(), 0xFFFF);
            continue;
        }
        ++data;
        ASSERT_EQ(p.length, kDataBytes);
        // Blocking mode: the SYT names a time 2 to 3 cycles after the packet's cycle, and the
        // mixer's clock (no ppm offset) spaces them by exactly one SYT interval.
        ASSERT_GE(syt_lead(p), 2 * 3072);
        ASSERT_LT(syt_lead(p), 3 * 3072);
        if (previous_data) {
            // 4096 ticks is 8 frames at 48 kHz: 8 / 48000 s × 24,576,000 ticks per second.
            ASSERT_EQ(syt_distance(p.syt(), previous_data->syt()), 4096);
        }
        previous_data = &p;
        for (uint32_t block = 0; block < 8; ++block, ++frame) {
            for (uint32_t channel = 0; channel < 10; ++channel) {
                const uint32_t q = p.quadlet(block, channel);
                // Every audio quadlet has label 0x40 in its top byte, with the sample below it.
                ASSERT_EQ(q >> 24, 0x40u);
                ASSERT_EQ(q & 0xFFFFFF, uint32_t(sim::signal_sample(0, channel, frame, 48000)) & 0xFFFFFF);
            }
            ASSERT_EQ(p.quadlet(block, 10), 0x80000000u);   // no MIDI in signal mode
        }
    }
    EXPECT_EQ(data, 600);   // 4096 ticks per packet against 3072 per cycle
    rx.teardown();
    // Teardown released the remote port. Its all-ones channel went through on_allocate, so the
    // mixer's TX entry reads kNoChannel again.
    EXPECT_EQ(mixer->tx_channel(0), kNoChannel);
    EXPECT_EQ(remote->releases, 1);
    // The stream never releases the remote port it was given; the test does.
    remote->release();
}

TEST_F(IsochTest, MixerClockRunsItsPpmOffFromTheBusClock)
{
    for (int32_t ppm : {250, -400}) {
        SCOPED_TRACE(ppm);
        sim::MixerKnobs knobs;
        knobs.clock_ppm = ppm;
        // Serial 2 and serial 3 keep the two rounds' mixers on different GUIDs.
        sim::SornMixer* mixer = plug_mixer(sim::AudioInput::signal, knobs, ppm > 0 ? 2 : 3);
        StubRemotePort* remote = remote_for(mixer, Direction::tx);
        Stream rx(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
        std::vector<uint16_t> syts;
        rx.sink = [&](uint32_t, const uint8_t* slot) {
            Received p = decode(slot);
            if (p.data())
                syts.push_back(p.syt());
        };
        ASSERT_EQ(rx.build(remote, kDataBytes), kIOReturnSuccess);
        write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
        ASSERT_EQ(rx.start(), kIOReturnSuccess);
        // 8064 cycles give about 6048 data packets, enough for the 6000 distances summed below.
        run(8000 + 64);
        ASSERT_GT(syts.size(), 6001u);
        int64_t total = 0;
        for (size_t i = 1; i <= 6000; ++i)
            total += syt_distance(syts[i], syts[i - 1]);
        // A clock fast by ppm packs the same frames into fewer bus ticks. For +250: 24,576,000 ×
        // 1e6 / 1,000,250 ≈ 24,569,858 ticks.
        const double expected = 6000.0 * 4096.0 * 1e6 / (1e6 + ppm);
        EXPECT_NEAR(double(total), expected, 1.0);
        rx.teardown();
        remote->release();
        // The mixer is unplugged each round so that the next round's mixer is the only one
        // plugged.
        firewire.unplug(mixer->guid());
    }
}

TEST_F(IsochTest, SendProgramPacketsReachTheMixer)
{
    sim::SornMixer* mixer = plug_mixer();
    // With capture on, the mixer keeps the decoded samples and MIDI bytes of what it receives, for
    // the checks below.
    mixer->streaming().set_capture(true);
    StubRemotePort* remote = remote_for(mixer, Direction::rx);
    Stream tx(bus(), Stream::Direction::send, kSlots, kSlotBytes, kGroup);
    HostSender sender;
    // The SID must be the host's own node id for the CIP header to name the sender.
    sender.sid = uint8_t(firewire.bus().topology().local_node_id & 0x3F);
    tx.filler = [&](uint32_t, uint8_t* bytes) { return sender.fill(bytes); };
    ASSERT_EQ(tx.build(remote, kDataBytes), kIOReturnSuccess);
    EXPECT_EQ(mixer->rx_channel(0), tx.channel()->getChannel());
    write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
    ASSERT_EQ(tx.start(), kIOReturnSuccess);
    run(800);

    const sim::RxStreamStats stats = mixer->streaming().rx_stats(0);
    EXPECT_EQ(stats.packets, 800u);
    EXPECT_EQ(stats.data_packets, 600u);
    EXPECT_EQ(stats.empty_packets, 200u);
    EXPECT_EQ(stats.invalid_packets, 0u);
    EXPECT_EQ(stats.dbc_errors, 0u);
    const sim::RxCapture capture = mixer->streaming().captured(0);
    // 600 data packets × 8 frames × 10 channels.
    ASSERT_EQ(capture.samples.size(), 600u * 8 * 10);
    for (size_t i = 0; i < capture.samples.size(); ++i)
        ASSERT_EQ(capture.samples[i], int32_t(((i / 10 + 1) * 16 + i % 10) & 0xFFFFFF)) << i;
    ASSERT_EQ(capture.midi.size(), 600u);
    for (size_t i = 0; i < capture.midi.size(); ++i) {
        EXPECT_EQ(capture.midi[i].first, 0);
        // One MIDI byte per data packet on port 0, counting up from 0x10 and wrapping at 256 like
        // the sender's uint8_t.
        EXPECT_EQ(capture.midi[i].second, uint8_t(0x10 + i));
    }
    // Counts branch changes the port ran without being told of them; the stream's refills must
    // leave this at zero.
    EXPECT_EQ(tx.port()->stats().unannouncedBranches, 0u);
    tx.teardown();
    remote->release();
}

TEST_F(IsochTest, LoopbackMixerSendsBackAudioAndMidi)
{
    sim::SornMixer* mixer = plug_mixer(sim::AudioInput::loopback);
    StubRemotePort* to_mixer = remote_for(mixer, Direction::rx);
    StubRemotePort* from_mixer = remote_for(mixer, Direction::tx);
    Stream tx(bus(), Stream::Direction::send, kSlots, kSlotBytes, kGroup);
    Stream rx(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
    HostSender sender;
    tx.filler = [&](uint32_t, uint8_t* bytes) { return sender.fill(bytes); };
    std::vector<int32_t> channel3;
    std::vector<uint8_t> midi;
    rx.sink = [&](uint32_t, const uint8_t* slot) {
        Received p = decode(slot);
        if (!p.data())
            return;
        for (uint32_t block = 0; block < 8; ++block) {
            // Shifting left by 8 and then arithmetically right by 8 sign-extends the 24-bit
            // sample.
            channel3.push_back(int32_t(p.quadlet(block, 3) << 8) >> 8);
            const uint32_t q = p.quadlet(block, 10);
            // MIDI sits only in blocks whose DBC is a multiple of 8. For labels 0x80 to 0x83 the
            // loop takes label − 0x80 bytes, from bit 16 downward.
            if (uint8_t(p.dbc() + block) % 8 == 0)
                for (uint32_t b = 0; b < (q >> 24) - 0x80 && (q >> 24) <= 0x83; ++b)
                    midi.push_back(uint8_t(q >> (16 - 8 * b)));
        }
    };
    ASSERT_EQ(tx.build(to_mixer, kDataBytes), kIOReturnSuccess);
    ASSERT_EQ(rx.build(from_mixer, kDataBytes), kIOReturnSuccess);
    // Each stream allocated its own channel.
    EXPECT_NE(tx.channel()->getChannel(), rx.channel()->getChannel());
    write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
    // The receive side starts first, so it is listening before the host's frames come back.
    ASSERT_EQ(rx.start(), kIOReturnSuccess);
    ASSERT_EQ(tx.start(), kIOReturnSuccess);
    run(1600);

    // After the first looped frame, every frame the host sent comes back, in order.
    auto first = std::find_if(channel3.begin(), channel3.end(), [](int32_t s) { return s != 0; });
    ASSERT_NE(first, channel3.end());
    const size_t looped = size_t(channel3.end() - first);
    // 1600 cycles send 1200 data packets, or 9600 frames. More than 8000 of them must come back.
    ASSERT_GT(looped, 8000u);
    for (size_t i = 0; i < looped; ++i)
        ASSERT_EQ(first[i], int32_t((i + 1) * 16 + 3)) << i;
    ASSERT_GT(midi.size(), 500u);
    for (size_t i = 0; i < midi.size(); ++i)
        ASSERT_EQ(midi[i], uint8_t(0x10 + i)) << i;
    rx.teardown();
    tx.teardown();
    to_mixer->release();
    from_mixer->release();
}

// A stream nobody listens to goes out without its audio built, but the mixer keeps everything
// else as if it had: two looping mixers fed the same audio, one heard and one not, meter the same
// levels, and once the second one is heard its audio comes back in order and up to date (its
// queue was drained all along, not left to fill).
TEST_F(IsochTest, ALoopbackNobodyHearsStillMetersAndDrainsItsQueue)
{
    sim::SornMixer* heard = plug_mixer(sim::AudioInput::loopback, {}, 1);
    sim::SornMixer* unheard = plug_mixer(sim::AudioInput::loopback, {}, 2);
    struct Path {
        StubRemotePort* to_mixer;
        StubRemotePort* from_mixer;
        std::unique_ptr<Stream> tx;
        std::unique_ptr<Stream> rx;
        HostSender sender;
        std::vector<int32_t> channel3;
    };
    // The array holds still, so the lambdas below may keep a reference to their Path.
    Path paths[2];
    sim::SornMixer* mixers[2] = {heard, unheard};
    for (int i = 0; i < 2; ++i) {
        Path& path = paths[i];
        path.to_mixer = remote_for(mixers[i], Direction::rx);
        path.from_mixer = remote_for(mixers[i], Direction::tx);
        path.tx = std::make_unique<Stream>(bus(), Stream::Direction::send, kSlots, kSlotBytes, kGroup);
        path.rx = std::make_unique<Stream>(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
        path.tx->filler = [&path](uint32_t, uint8_t* bytes) { return path.sender.fill(bytes); };
        path.rx->sink = [&path](uint32_t, const uint8_t* slot) {
            Received p = decode(slot);
            if (p.data())
                for (uint32_t block = 0; block < 8; ++block)
                    path.channel3.push_back(int32_t(p.quadlet(block, 3) << 8) >> 8);
        };
        ASSERT_EQ(path.tx->build(path.to_mixer, kDataBytes), kIOReturnSuccess);
        ASSERT_EQ(path.rx->build(path.from_mixer, kDataBytes), kIOReturnSuccess);
        write_register(mixers[i], sim::layout::global(sorn::GlobalRegister::enable), 1);
        // Both send streams start, but neither receive stream is started yet.
        ASSERT_EQ(path.tx->start(), kIOReturnSuccess);
    }
    // Only the first mixer's output is listened to. The second mixer's receive stream stays built
    // but idle.
    ASSERT_EQ(paths[0].rx->start(), kIOReturnSuccess);
    run(800);

    for (uint32_t channel = 0; channel < 10; ++channel) {
        // take_loop_peak takes the peak from the mixer. The unheard mixer must meter the same
        // nonzero levels as the heard one.
        const uint32_t level = heard->streaming().take_loop_peak(channel);
        EXPECT_GT(level, 0u) << channel;
        EXPECT_EQ(unheard->streaming().take_loop_peak(channel), level) << channel;
    }
    EXPECT_EQ(unheard->streaming().tx_stats(0).frames, heard->streaming().tx_stats(0).frames);
    EXPECT_TRUE(paths[1].channel3.empty());

    ASSERT_FALSE(paths[0].channel3.empty());
    // Recovers the frame from a channel 3 sample: sample 4803 gives (4803 − 3) / 16 = 300.
    const uint32_t heard_before = uint32_t(paths[0].channel3.back() - 3) / 16;
    ASSERT_EQ(paths[1].rx->start(), kIOReturnSuccess);
    run(800);
    const std::vector<int32_t>& late = paths[1].channel3;
    auto first = std::find_if(late.begin(), late.end(), [](int32_t s) { return s != 0; });
    ASSERT_NE(first, late.end());
    // It picks up where the heard mixer was when the listener started, give or take the packets
    // in flight; an undrained queue would hand over frames thousands old.
    const uint32_t first_frame = uint32_t(*first - 3) / 16;
    // 32 frames is 4 data packets of slack between the two mixers' positions.
    EXPECT_LE(std::max(first_frame, heard_before) - std::min(first_frame, heard_before), 32u)
        << first_frame << " " << heard_before;
    for (auto it = first; it != late.end(); ++it)
        ASSERT_EQ(*it, int32_t((first_frame + uint32_t(it - first)) * 16 + 3)) << (it - first);
    for (Path& path : paths) {
        path.rx->teardown();
        path.tx->teardown();
        path.to_mixer->release();
        path.from_mixer->release();
    }
}

// A receive DCL takes stamp, header and packet in order across its ranges, and cuts the packet
// off at their end without touching anything after it; the header keeps the true length.
TEST_F(IsochTest, ReceiveRangesTakeThePacketInOrderAndCutItOffAtTheirEnd)
{
    // Prefilling with 0xEE shows every byte a DCL did not write.
    std::vector<uint8_t> split_head(12, 0xEE), split_tail(64, 0xEE), short_range(32, 0xEE);
    IOFWDCLPool* pool = bus()->createDCLPool(2);
    ASSERT_NE(pool, nullptr);
    // Twelve bytes hold the stamp, the header and the first 4 payload bytes; the 64-byte tail
    // takes the rest.
    IOVirtualRange split[2] = {{reinterpret_cast<IOVirtualAddress>(split_head.data()), 12},
                                     {reinterpret_cast<IOVirtualAddress>(split_tail.data()), 64}};
    // Twenty bytes leave room for only 12 payload bytes after the stamp and header.
    IOVirtualRange cut{reinterpret_cast<IOVirtualAddress>(short_range.data()), 20};
    ASSERT_NE(pool->appendReceiveDCL(nullptr, 8, 2, split), nullptr);
    ASSERT_NE(pool->appendReceiveDCL(nullptr, 8, 1, &cut), nullptr);
    DCLNuDCLLeader leader{};
    leader.opcode = kDCLNuDCLLeaderOp;
    leader.program = pool;
    // Passing false makes a receive port, where the branch test passes true for its sending port.
    // The leader names the pool as its program.
    IOFWLocalIsochPort* port = bus()->createLocalIsochPort(false, reinterpret_cast<DCLCommand*>(&leader));
    ASSERT_NE(port, nullptr);
    // The port is allocated straight on channel 7, with no IRM channel object, so nothing beyond
    // the port and pool needs releasing.
    ASSERT_EQ(port->allocatePort(kFWSpeed400MBit, 7), kIOReturnSuccess);
    ASSERT_EQ(port->start(), kIOReturnSuccess);

    // A node that talks on channel 7: 40 bytes counting up from 0x10 every cycle.
    class Talker final : public fw::NodeDevice {
    public:
        fw::NodeInfo info() const override
        {
            fw::NodeInfo info;
            info.guid = 0x0000000100000077;
            return info;
        }
        void attached(fw::BusPort&) override {}
        void detached() override {}
        void bus_reset(uint32_t) override {}
        fw::RCode read_block(uint16_t, fw::Offset48, uint8_t*, size_t) override { return fw::RCode::address_error; }
        fw::RCode write_block(uint16_t, fw::Offset48, const uint8_t*, size_t) override
        {
            return fw::RCode::address_error;
        }
        fw::RCode compare_swap64(uint16_t, fw::Offset48, uint64_t, uint64_t, uint64_t&) override
        {
            return fw::RCode::address_error;
        }
        // Always active, so the talker sends one 40-byte packet on channel 7 every cycle.
        bool isoch_active() const override { return true; }
        void isoch_cycle(const fw::CycleInfo&, fw::IsochSender& sender) override
        {
            fw::IsochPacket packet;
            packet.channel = 7;
            packet.tag = 1;
            packet.payload = payload;
            packet.length = sizeof payload;
            sender.send(packet);
        }
        uint8_t payload[40] = {};
    };
    auto talker = std::make_shared<Talker>();
    for (uint8_t i = 0; i < sizeof talker->payload; ++i)
        talker->payload[i] = uint8_t(0x10 + i);
    ASSERT_TRUE(firewire.plug(talker));
    const uint64_t first_cycle = isoch().next_cycle();
    // Two cycles, two packets: the first lands in the split DCL, the second in the cut one.
    run(2);
    const uint8_t* payload = talker->payload;

    // Built with the same layout decode reads: length 40, tag 1, channel 7, tcode 0xA.
    const uint32_t header = (40u << 16) | (1u << 14) | (7u << 8) | (0xAu << 4);
    auto quadlet_at = [](const std::vector<uint8_t>& bytes, size_t at) {
        uint32_t q = 0;
        std::memcpy(&q, bytes.data() + at, 4);
        return q;
    };
    // The stamp quadlet equals the 16-bit stamp of the packet's own cycle.
    EXPECT_EQ(quadlet_at(split_head, 0), fw::cycle_stamp_of(first_cycle));
    EXPECT_EQ(quadlet_at(short_range, 0), fw::cycle_stamp_of(first_cycle + 1));
    EXPECT_EQ(quadlet_at(split_head, 4), header);
    EXPECT_EQ(quadlet_at(short_range, 4), header);
    // Payload bytes 0–3 sit after the stamp and header in split_head, and bytes 4–39 fill the
    // first 36 bytes of split_tail.
    std::vector<uint8_t> joined(split_head.begin() + 8, split_head.end());
    joined.insert(joined.end(), split_tail.begin(), split_tail.begin() + 36);
    EXPECT_EQ(joined, std::vector<uint8_t>(payload, payload + 40));
    // The 37th tail byte is untouched: the DCL wrote only what the packet had.
    EXPECT_EQ(split_tail[36], 0xEE);
    EXPECT_EQ(std::vector<uint8_t>(short_range.begin() + 8, short_range.begin() + 20),
              std::vector<uint8_t>(payload, payload + 12));
    // Past the 20-byte range nothing changed, even though the header still reports 40 bytes.
    EXPECT_EQ(std::vector<uint8_t>(short_range.begin() + 20, short_range.end()), std::vector<uint8_t>(12, 0xEE));
    // The cut packet counts as received like the whole one.
    EXPECT_EQ(port->stats().packetsReceived, 2u);

    port->stop();
    port->release();
    pool->release();
    firewire.unplug(talker->info().guid);
}

TEST_F(IsochTest, BranchChangesTakeEffectOnlyWhenAnnounced)
{
    // The recorder hears only channel 5, where the port below sends.
    auto recorder = std::make_shared<Recorder>(0x0000000100000001, 5);
    ASSERT_TRUE(firewire.plug(recorder));
    IOFWDCLPool* pool = bus()->createDCLPool(3);
    // Each DCL sends 8 bytes whose first byte names it: A, B or C.
    uint8_t bytes[3][8] = {{'A'}, {'B'}, {'C'}};
    IOFWDCL* dcl[3];
    for (int i = 0; i < 3; ++i) {
        IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(bytes[i]), 8};
        dcl[i] = pool->appendSendDCL(nullptr, 1, &range);
    }
    // A's own branch is left unset here; with B and C jumping back to A, the program runs A B A B.
    dcl[1]->setBranch(dcl[0]);   // A B A B ...
    dcl[2]->setBranch(dcl[0]);
    DCLNuDCLLeader leader{nullptr, 0, kDCLNuDCLLeaderOp, pool};
    IOFWLocalIsochPort* port = bus()->createLocalIsochPort(true, reinterpret_cast<DCLCommand*>(&leader));
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(port->allocatePort(kFWSpeed400MBit, 5), kIOReturnSuccess);
    ASSERT_EQ(port->start(), kIOReturnSuccess);
    run(4);
    // Changing the branch alone is not enough: the running program keeps B → A until notified.
    dcl[1]->setBranch(dcl[2]);   // B -> C, not yet announced
    run(4);
    DCLCommand* changed = reinterpret_cast<DCLCommand*>(dcl[1]);
    // Announcing B's change latches it, so the next pass through B jumps to C.
    ASSERT_EQ(port->notify(kFWNuDCLModifyJumpNotification, &changed, 1), kIOReturnSuccess);
    run(3);
    std::string order;
    for (const auto& [cycle, byte] : recorder->seen)
        order += char(byte);
    // Four cycles A B A B, four more of the same despite the change, then A B C once it is
    // announced.
    EXPECT_EQ(order, "ABABABABABC");
    // Two: B ran twice between the change and the notification.
    EXPECT_EQ(port->stats().unannouncedBranches, 2u);
    // A DCL of another program is refused, and nothing is latched.
    IOFWDCLPool* other = bus()->createDCLPool(1);
    IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(bytes[0]), 8};
    DCLCommand* foreign = reinterpret_cast<DCLCommand*>(other->appendSendDCL(nullptr, 1, &range));
    // A DCL from another pool is rejected with kIOReturnBadArgument.
    EXPECT_EQ(port->notify(kFWNuDCLModifyJumpNotification, &foreign, 1), kIOReturnBadArgument);
    other->release();
    port->stop();
    port->release();
    pool->release();
    firewire.unplug(recorder->info().guid);
}

TEST_F(IsochTest, AllocationFailureAtEachStepGivesEverythingBack)
{
    struct Case {
        const char* name;
        std::function<void(IsochTest&, StubRemotePort&)> arm;
        IOReturn expected;
    };
    const Case cases[] = {
        {"buffer", [](IsochTest&, StubRemotePort&) { fw::fail_next_buffer_creations(1); }, kIOReturnNoMemory},
        {"pool", [](IsochTest& t, StubRemotePort&) { t.isoch().set_faults({0, 0, 0, 0, 1, 0}); }, kIOReturnNoMemory},
        {"port", [](IsochTest& t, StubRemotePort&) { t.isoch().set_faults({0, 0, 0, 1, 0, 0}); }, kIOReturnNoMemory},
        {"channel object", [](IsochTest& t, StubRemotePort&) { t.isoch().set_faults({1, 0, 0, 0, 0, 0}); },
         kIOReturnNoMemory},
        {"channel number", [](IsochTest& t, StubRemotePort&) { t.isoch().set_faults({0, 1, 0, 0, 0, 0}); },
         kIOReturnNoChannels},
        {"bandwidth", [](IsochTest& t, StubRemotePort&) { t.isoch().set_faults({0, 0, 1, 0, 0, 0}); },
         kIOReturnNoBandwidth},
        {"remote port", [](IsochTest&, StubRemotePort& remote) { remote.allocate_result = kIOReturnError; },
         kIOReturnError},
        {"none", [](IsochTest&, StubRemotePort&) {}, kIOReturnSuccess},
    };
    sim::SornMixer* mixer = plug_mixer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (Stream::Direction direction : {Stream::Direction::send, Stream::Direction::receive}) {
            // A host send stream pairs with the mixer's RX entry, a receive stream with its TX
            // entry.
            StubRemotePort* remote = remote_for(mixer, direction == Stream::Direction::send ? Direction::rx : Direction::tx);
            c.arm(*this, *remote);
            {
                // Scoped so the Stream's destructor has torn it down before the checks that
                // follow.
                Stream stream(bus(), direction, kSlots, kSlotBytes, kGroup);
                EXPECT_EQ(stream.build(remote, kDataBytes), c.expected);
                if (c.expected == kIOReturnSuccess) {
                    EXPECT_EQ(stream.start(), kIOReturnSuccess);
                    run(16);
                }
            }
            EXPECT_EQ(fw::isoch_object_counts().channels, 0);
            EXPECT_EQ(fw::isoch_object_counts(), fw::IsochObjectCounts{});
            EXPECT_EQ(isoch().channels_in_use(), 0u);
            EXPECT_EQ(isoch().bandwidth_available(), fw::IsochBus::kDefaultBandwidthUnits);
            EXPECT_EQ(isoch().started_contexts(), 0u);
            // Every allocation that reached the remote port was matched by a release, including
            // after a later step failed.
            EXPECT_EQ(remote->allocations, remote->releases);
            EXPECT_EQ(mixer->tx_channel(0), kNoChannel);
            EXPECT_EQ(mixer->rx_channel(0), kNoChannel);
            remote->release();
            // Faults and buffer failures are cleared so that each case starts unarmed.
            isoch().set_faults({});
            fw::fail_next_buffer_creations(0);
        }
    }
}

TEST_F(IsochTest, ChannelsAndBandwidthRunOut)
{
    sim::SornMixer* mixer = plug_mixer();
    // Bandwidth units one 360-byte stream costs at 400 Mbit/s.
    const uint32_t units = fw::IsochBus::bandwidth_units(kDataBytes, kFWSpeed400MBit);
    std::vector<std::unique_ptr<Stream>> streams;
    std::vector<StubRemotePort*> remotes;
    IOReturn result = kIOReturnSuccess;
    // Streams are built until one fails; the last build is the one that failed.
    while (result == kIOReturnSuccess) {
        remotes.push_back(new StubRemotePort);
        // Eight slots in one group keep each stream small; only the allocation matters here.
        streams.push_back(std::make_unique<Stream>(bus(), Stream::Direction::receive, 8, kSlotBytes, 8));
        result = streams.back()->build(remotes.back(), kDataBytes);
    }
    EXPECT_EQ(result, kIOReturnNoBandwidth);
    // Bandwidth runs out first: the successful builds number exactly default units divided by
    // units per stream.
    EXPECT_EQ(streams.size() - 1, fw::IsochBus::kDefaultBandwidthUnits / units);
    // Clearing the streams tears them all down before their remote ports are released.
    streams.clear();
    for (StubRemotePort* remote : remotes)
        remote->release();
    (void)mixer;
}

TEST_F(IsochTest, StreamsSurviveABusResetAndNodeIdChanges)
{
    // Plugged first, so the mixer gets a higher physical id and moves when this node leaves.
    auto filler_node = std::make_shared<FakeNode>(0x0000000100000002);
    ASSERT_TRUE(firewire.plug(filler_node));
    sim::SornMixer* mixer = plug_mixer();
    StubRemotePort* remote = remote_for(mixer, Direction::tx);
    Stream rx(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
    std::vector<Received> packets;
    rx.sink = [&](uint32_t, const uint8_t* slot) { packets.push_back(decode(slot)); };
    ASSERT_EQ(rx.build(remote, kDataBytes), kIOReturnSuccess);
    write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
    ASSERT_EQ(rx.start(), kIOReturnSuccess);
    const uint8_t sid_before = uint8_t(node_of(mixer->guid()) & 0x3F);
    run(200);
    // The reset falls mid-stream; the cycle and DBC checks below require no gap around it.
    firewire.bus_reset();
    run(200);
    firewire.unplug(filler_node->info().guid);   // the mixer moves down to physical id 0
    const uint8_t sid_after = uint8_t(node_of(mixer->guid()) & 0x3F);
    ASSERT_NE(sid_before, sid_after);
    run(200);

    // One packet in each of the 600 cycles, across the reset and the id change.
    ASSERT_EQ(packets.size(), 600u);
    for (size_t i = 1; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(packets[i].cycle_index, (packets[i - 1].cycle_index + 1) % 64000);
        ASSERT_EQ(packets[i].dbc(), uint8_t(packets[i - 1].dbc() + (packets[i - 1].data() ? 8 : 0)));
    }
    EXPECT_EQ(packets.front().sid(), sid_before);
    // The SID follows the mixer's new node id.
    EXPECT_EQ(packets.back().sid(), sid_after);
    rx.teardown();
    remote->release();
}

TEST_F(IsochTest, MixerUnpluggedMidStream)
{
    sim::SornMixer* mixer = plug_mixer(sim::AudioInput::loopback);
    StubRemotePort* to_mixer = remote_for(mixer, Direction::rx);
    StubRemotePort* from_mixer = remote_for(mixer, Direction::tx);
    Stream tx(bus(), Stream::Direction::send, kSlots, kSlotBytes, kGroup);
    Stream rx(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
    HostSender sender;
    tx.filler = [&](uint32_t, uint8_t* bytes) { return sender.fill(bytes); };
    ASSERT_EQ(tx.build(to_mixer, kDataBytes), kIOReturnSuccess);
    ASSERT_EQ(rx.build(from_mixer, kDataBytes), kIOReturnSuccess);
    write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
    ASSERT_EQ(rx.start(), kIOReturnSuccess);
    ASSERT_EQ(tx.start(), kIOReturnSuccess);
    run(400);
    // Unplugged while both streams run; the returned node must exist.
    std::shared_ptr<fw::NodeDevice> gone = firewire.unplug(mixer->guid());
    ASSERT_TRUE(gone);
    // Counters are snapshotted at the unplug, so the next 400 cycles are measured against them.
    const auto received = rx.port()->stats().packetsReceived;
    const auto sent = tx.port()->stats().packetsSent;
    const auto mixer_sent = mixer->streaming().tx_stats(0).packets;
    run(400);
    // Nothing arrives any more; the host keeps sending into the void; the mixer is out of the cycles.
    EXPECT_EQ(rx.port()->stats().packetsReceived, received);
    // The host sends one packet per cycle whether or not anyone listens.
    EXPECT_EQ(tx.port()->stats().packetsSent, sent + 400);
    EXPECT_EQ(mixer->streaming().tx_stats(0).packets, mixer_sent);
    // The driver's stop path for a departed device: no register writes, everything given back.
    to_mixer->on_allocate = nullptr;
    from_mixer->on_allocate = nullptr;
    // The remote ports' on_allocate was cleared, so this release writes no registers to the
    // departed mixer.
    rx.teardown();
    tx.teardown();
    to_mixer->release();
    from_mixer->release();
}

TEST_F(IsochTest, LostGroupCallbackLeavesAGap)
{
    sim::SornMixer* mixer = plug_mixer();
    StubRemotePort* remote = remote_for(mixer, Direction::tx);
    Stream rx(bus(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
    ASSERT_EQ(rx.build(remote, kDataBytes), kIOReturnSuccess);
    write_register(mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
    ASSERT_EQ(rx.start(), kIOReturnSuccess);
    // 24 cycles complete groups 0, 1 and 2.
    run(8 * 3);
    fw::IsochFaults faults;
    faults.lost_callbacks = 1;
    // Drops exactly one group callback.
    isoch().set_faults(faults);
    run(8 * 3);
    // Group 3 was queued but its callback was lost; 4 and 5 ran.
    EXPECT_EQ(rx.groups_seen, (std::vector<uint32_t>{0, 1, 2, 4, 5}));
    const IOFWLocalIsochPort::Stats stats = rx.port()->stats();
    EXPECT_EQ(stats.callbacksQueued, 6u);
    EXPECT_EQ(stats.callbacksRun, 5u);
    EXPECT_EQ(isoch().stats().callbacks_lost, 1u);
    // The fault count was used up by the one drop.
    EXPECT_EQ(isoch().faults().lost_callbacks, 0u);
    rx.teardown();
    remote->release();
}

// The same set-up twice gives the same bytes: nothing in a stepped run depends on real time.
std::vector<uint8_t> stepped_capture()
{
    // A clock and bus of this function's own, so each call starts from cycle 0 with nothing left
    // over.
    kern::ManualClock clock{0};
    kern::ScopedClock scoped{clock};
    std::vector<uint8_t> bytes;
    {
        fw::SimulatedFireWire firewire{kHostGuid, nullptr, &clock};
        std::shared_ptr<sim::SornMixer> mixer = signal_mixer(7);
        EXPECT_TRUE(firewire.plug(mixer));
        auto* remote = new StubRemotePort;
        // Enabling right after setting the channel means streaming starts during build, before
        // start. Both calls then see the same stream from the same point.
        remote->on_allocate = [&](UInt32 channel) {
            write_mixer_register(firewire, *mixer, sim::layout::tx_entry(0, sorn::TxEntry::channel), channel);
            write_mixer_register(firewire, *mixer, sim::layout::global(sorn::GlobalRegister::enable), 1);
        };
        Stream rx(firewire.controller(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
        // Whole slots are kept, stamps and headers included, so any difference in timing shows in
        // the bytes.
        rx.sink = [&](uint32_t, const uint8_t* slot) { bytes.insert(bytes.end(), slot, slot + kSlotBytes); };
        EXPECT_EQ(rx.build(remote, kDataBytes), kIOReturnSuccess);
        EXPECT_EQ(rx.start(), kIOReturnSuccess);
        firewire.isoch().run(640);
        // Cleared so that teardown's release writes nothing to the mixer.
        remote->on_allocate = nullptr;
        rx.teardown();
        remote->release();
    }
    return bytes;
}

TEST(IsochDeterminismTest, SteppedRunsRepeatExactly)
{
    const std::vector<uint8_t> first = stepped_capture();
    const std::vector<uint8_t> second = stepped_capture();
    // 640 cycles × 512 bytes per slot.
    ASSERT_EQ(first.size(), 640u * kSlotBytes);
    EXPECT_TRUE(first == second);
}

// Real time: the isochronous thread runs the cycles and the callbacks, off the test thread, and
// stop() is final. The cycles run in batches, but a callback reads the time its interrupt was due:
// at most kCallbackCycles after the last packet of its group.
TEST(IsochRealTimeTest, CallbacksRunOnTheIsochronousThreadAtTheirInterruptTimeUntilStop)
{
    // No clock is passed, so this bus runs its cycles in real time on its own thread.
    fw::SimulatedFireWire firewire{kHostGuid};
    std::shared_ptr<sim::SornMixer> mixer = signal_mixer(9);
    ASSERT_TRUE(firewire.plug(mixer));
    auto write = [&](uint32_t offset, uint32_t value) { write_mixer_register(firewire, *mixer, offset, value); };
    auto* remote = new StubRemotePort;
    remote->on_allocate = [&](UInt32 channel) { write(sim::layout::tx_entry(0, sorn::TxEntry::channel), channel); };
    std::mutex mutex;
    std::condition_variable cv;
    size_t groups = 0;
    std::thread::id callback_thread;
    uint64_t latest_interrupt_cycles = 0;
    Stream rx(firewire.controller(), Stream::Direction::receive, kSlots, kSlotBytes, kGroup);
    rx.sink = [&](uint32_t slot, const uint8_t* bytes) {
        // Only the last slot of each group is used, so each group counts once.
        if (slot % kGroup != kGroup - 1)
            return;
        // The slot starts with the cycle stamp of its packet (3 bits of seconds, 13 of cycles).
        uint32_t stamp = 0;
        std::memcpy(&stamp, bytes, sizeof stamp);
        constexpr uint64_t kStampCycles = 8 * fw::kCyclesPerSecond;
        const uint64_t packet_cycle = ((stamp >> 13) & 7) * fw::kCyclesPerSecond + (stamp & 0x1FFF);
        // Current cycle reduced to the stamp's 8-second range of 64000 cycles.
        const uint64_t now_cycle = kern::now_ns() / fw::kNanosecondsPerCycle % kStampCycles;
        // Adding the range before the modulo handles the wrap. A packet in cycle 63998 read in
        // cycle 2 is (2 + 64000 − 63998) % 64000 = 4 cycles late.
        const uint64_t late = (now_cycle + kStampCycles - packet_cycle) % kStampCycles;
        std::lock_guard<std::mutex> lock(mutex);
        callback_thread = std::this_thread::get_id();
        latest_interrupt_cycles = std::max(latest_interrupt_cycles, late);
        ++groups;
        cv.notify_all();
    };
    ASSERT_EQ(rx.build(remote, kDataBytes), kIOReturnSuccess);
    write(sim::layout::global(sorn::GlobalRegister::enable), 1);
    ASSERT_EQ(rx.start(), kIOReturnSuccess);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 10 seconds for 20 groups.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return groups >= 20; }));
    }
    // Only the port is stopped; the channel stays allocated until teardown.
    rx.port()->stop();
    size_t after_stop = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        after_stop = groups;
        EXPECT_NE(callback_thread, std::this_thread::get_id());
        EXPECT_NE(callback_thread, std::thread::id());
        EXPECT_LE(latest_interrupt_cycles, fw::IsochBus::kCallbackCycles);
    }
    // Let the bus run on for a while (real cycles, 2 ms): the stopped port gets nothing.
    const uint64_t until = firewire.isoch().stats().cycles_run + 16;
    // Spins until the bus has run 16 more cycles.
    while (firewire.isoch().stats().cycles_run < until)
        std::this_thread::yield();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(groups, after_stop);
    }
    remote->on_allocate = nullptr;
    rx.teardown();
    remote->release();
}

// Real time: a bus on which nothing streams runs no cycles, its thread asleep; a mixer that
// starts streaming wakes it, and the cycles it rested through count as nothing missed.
TEST(IsochRealTimeTest, TheClockRestsWhileNothingStreams)
{
    // Polls done, yielding between calls, and gives up after 10 seconds.
    auto eventually = [](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::yield();
        }
        return true;
    };
    fw::SimulatedFireWire firewire{kHostGuid};
    fw::IsochBus& isoch = firewire.isoch();
    // Nothing is plugged yet, so the bus thread settles into resting.
    ASSERT_TRUE(eventually([&] { return isoch.resting(); }));

    std::shared_ptr<sim::SornMixer> mixer = signal_mixer(3);
    ASSERT_TRUE(firewire.plug(mixer));
    auto write = [&](uint32_t offset, uint32_t value) { write_mixer_register(firewire, *mixer, offset, value); };
    // Plugged but not streaming: still resting, not a cycle run.
    write(sim::layout::tx_entry(0, sorn::TxEntry::channel), 5);
    // A channel alone does not start the clock; only the enable does.
    ASSERT_TRUE(eventually([&] { return isoch.resting(); }));
    EXPECT_EQ(isoch.stats().cycles_run, 0u);

    const uint32_t enable = sim::layout::global(sorn::GlobalRegister::enable);
    write(enable, 1);
    // The enabled mixer wakes the bus, which must send 64 packets.
    ASSERT_TRUE(eventually([&] { return isoch.stats().device_packets_sent >= 64; }));
    // Disabling the only stream lets the bus rest again.
    write(enable, 0);
    ASSERT_TRUE(eventually([&] { return isoch.resting(); }));

    const uint64_t before = isoch.stats().device_packets_sent;
    write(enable, 1);
    ASSERT_TRUE(eventually([&] { return isoch.stats().device_packets_sent >= before + 64; }));
    // The cycles slept through are not counted as skipped.
    EXPECT_EQ(isoch.stats().cycles_skipped, 0u);
    // The count went on from the cycle running when the clock woke, not from where it rested.
    const uint64_t now_cycle = kern::now_ns() / fw::kNanosecondsPerCycle;
    // The count resumed near the current cycle: within 800 cycles, or 100 ms, of it.
    EXPECT_LE(now_cycle - 800, isoch.next_cycle());
    write(enable, 0);
    ASSERT_TRUE(eventually([&] { return isoch.resting(); }));
}

} // namespace
