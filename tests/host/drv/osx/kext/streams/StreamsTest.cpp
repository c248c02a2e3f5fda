// The driver's streams against a loopback mixer on a stepped bus: set-up at every rate (dual-wire
// included), packets both ways without slips or DBC errors, MIDI through the rings and back, the
// restart's log line, and the faults a stream must survive: bus reset, unplug mid-stream and
// mid-restart, a lost group callback, and a failure at each allocation step with everything
// given back.

#include "StreamsRig.h"

#include <IOKit/firewire/IOFWIsochChannel.h>
#include <firewire/IsochCounts.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "SornMIDIBuffer.h"
#include "SornStreamMemory.h"
#include "SornUtils.h"

namespace streamstest {
namespace {

using krel::sorn::ioctl::BUS_ERROR;

class RigEnvironment : public ::testing::Environment {
public:
    void TearDown() override { StreamsRig::shutdown(); }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

uint32_t gSerial = 100;

std::unique_ptr<sim::SornMixer> LoopbackMixer(const sim::MixerKnobs& knobs = {}, bool dualWire = false)
{
    sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
    if (dualWire)
        profile.vendor_flags = kSORN_VENDOR_FLAG_DUAL_WIRE;
    return sim::SornMixer::create(profile, sim::make_guid(profile, ++gSerial), knobs, sim::AudioInput::loopback);
}

class Streams : public ::testing::Test {
protected:
    StreamsRig& rig = StreamsRig::get();

    void TearDown() override
    {
        rig.resume_pump();
        // The rig's driver serves the next test too: back to the start-up rate while a mixer can
        // take it.
        if (rig.read<bool>([](ZelkFireWire& d) { return d.DeviceCount() > 0 && d.CurrentClock() != krel::sorn::kClock48k; }))
            SetRate(krel::sorn::kClock48k);
        rig.unplug_all();
        EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceCount() == 0 && d.InterfaceReady() == 1; }));
        // Nothing of the streams is left behind.
        EXPECT_EQ(fw::isoch_object_counts(), fw::IsochObjectCounts{});
        EXPECT_EQ(rig.firewire().isoch().channels_in_use(), 0u);
        EXPECT_EQ(rig.firewire().isoch().bandwidth_available(), fw::IsochBus::kDefaultBandwidthUnits);
        rig.firewire().isoch().set_faults({});
    }

    sim::SornMixer* PlugAndSettle(std::unique_ptr<sim::SornMixer> mixer)
    {
        rig.on_work_loop([](ZelkFireWire& d) { d.ClearAudioErrorCount(); });
        sim::SornMixer* m = rig.plug(std::move(mixer));
        EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.Streams().sendCount > 0 && !d.RestartPending(); }));
        EXPECT_TRUE(rig.wait_settled());
        return m;
    }

    BUS_ERROR Errors()
    {
        return rig.read<BUS_ERROR>([](ZelkFireWire& d) {
            BUS_ERROR e{};
            d.GetAudioErrorCount(&e);
            return e;
        });
    }

    void Restart()
    {
        rig.on_work_loop([](ZelkFireWire& d) { d.RequestStreamingRestart(false); });
        ASSERT_TRUE(rig.wait_restarts(1));
        ASSERT_TRUE(rig.wait_settled());
    }

    void SetRate(uint32_t clock)
    {
        if (rig.read<uint32_t>([](ZelkFireWire& d) { return d.RequestedClock(); }) == clock)
            SetRate(clock == krel::sorn::kClock48k ? krel::sorn::kClock44k1 : krel::sorn::kClock48k);
        IOReturn r = kIOReturnError;
        rig.on_work_loop([&](ZelkFireWire& d) { r = d.SetNewSamplingRate(clock); });
        ASSERT_EQ(r, kIOReturnSuccess);
        ASSERT_TRUE(rig.wait_until([clock](ZelkFireWire& d) {
            return d.CurrentClock() == clock && !d.RestartPending() && d.InterfaceReady() == 1;
        }));
    }

    // The driver's device slot (the index of the MIDI rings) of `mixer`, or -1.
    int DeviceSlot(sim::SornMixer* mixer)
    {
        return rig.read<int>([&](ZelkFireWire& d) {
            for (uint32_t s = 0; s < krel::sorn::kKREL_SORN_DEVICES; ++s)
                if (d.DeviceRecord(s).unit && d.DeviceRecord(s).guid == mixer->guid())
                    return int(s);
            return -1;
        });
    }

    // Streams in both directions, the master collected its SYTs, and the mixer hears data.
    void ExpectStreaming(sim::SornMixer* mixer)
    {
        ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) {
            return d.Streams().receiveCount == 1
                && SornAtomicLoad(d.Streams().receive[0].state) == kSornRecvMasterCollected;
        }));
        // The mixer counts over its whole life; a restart of the host's stream is one
        // discontinuity it may have seen before now. Errors are counted from here on.
        const auto before = mixer->streaming().rx_stats(0);
        ASSERT_TRUE(rig.wait_for([&] { return mixer->streaming().rx_stats(0).data_packets > before.data_packets + 2000; }));
        const auto rx = mixer->streaming().rx_stats(0);
        EXPECT_EQ(rx.dbc_errors - before.dbc_errors, 0u);
        EXPECT_EQ(rx.invalid_packets - before.invalid_packets, 0u);
        const BUS_ERROR e = Errors();
        EXPECT_EQ(e.tx_slips, 0u);
        EXPECT_EQ(e.rx_dbc_errors, 0u);
        EXPECT_EQ(e.callback_gaps, 0u);
    }
};

// ---------------------------------------------------------------------------------------------

struct RateCase {
    uint32_t clock;
    bool dualWire;
    uint32_t wireDBS;
    uint8_t fdf;
};

class StreamsAtRate : public Streams, public ::testing::WithParamInterface<RateCase> {};

TEST_P(StreamsAtRate, BuildsBothDirectionsAndStreamsWithoutErrors)
{
    const RateCase c = GetParam();
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer({}, c.dualWire));
    rig.log().clear();
    SetRate(c.clock);
    const uint32_t rate = krel::sorn::SampleIndexToSampleRate(c.clock);
    char line[96];
    std::snprintf(line, sizeof(line), "ZelkFireWire::RestartStreaming (sr %u, clksrc 12, opmode 1)", rate);
    EXPECT_TRUE(rig.log().contains(line));

    struct Seen {
        uint32_t sends, receives, sendChannel, receiveChannel, dbs, fdf, dual;
    };
    Seen s = rig.read<Seen>([](ZelkFireWire& d) {
        const SornStreams& st = d.Streams();
        return Seen{st.sendCount, st.receiveCount, st.send[0].channel->getChannel(),
                    st.receive[0].channel->getChannel(), st.send[0].cip[1], st.send[0].cip[5], st.send[0].dualWire};
    });
    ASSERT_EQ(s.sends, 1u);
    ASSERT_EQ(s.receives, 1u);
    EXPECT_EQ(s.dbs, c.wireDBS);
    EXPECT_EQ(s.fdf, c.fdf);
    EXPECT_EQ(s.dual, c.dualWire ? 1u : 0u);
    uint32_t rxChannel = 0, txChannel = 0, enable = 0;
    rig.firewire().bus().loop().run_sync([&] {
        rxChannel = mixer->rx_channel(0);
        txChannel = mixer->tx_channel(0);
        enable = mixer->enable();
    });
    EXPECT_EQ(rxChannel, s.sendChannel);
    EXPECT_EQ(txChannel, s.receiveChannel);
    EXPECT_EQ(enable, 1u);
    ExpectStreaming(mixer);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamsAtRate,
                         ::testing::Values(RateCase{krel::sorn::kClock44k1, false, 11, 1},
                                           RateCase{krel::sorn::kClock96k, false, 11, 4},
                                           RateCase{krel::sorn::kClock192k, false, 11, 6},
                                           RateCase{krel::sorn::kClock192k, true, 21, 4}));

TEST_F(Streams, MIDIBytesLoopBackThroughTheRings)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    const int slot = DeviceSlot(mixer);
    ASSERT_GE(slot, 0);
    ExpectStreaming(mixer);
    rig.on_work_loop([](ZelkFireWire& d) { d.SetMIDIEnabled(true); });
    krel::sorn::MIDI_BUFFER_BLOCK* block = rig.driver()->MIDIBufferBlock();
    auto& out = block->rings[krel::sorn::kMIDIHostToDevice][slot][0];
    auto& in = block->rings[krel::sorn::kMIDIDeviceToHost][slot][0];
    krel::sorn::midi_ring_discard(in);
    const uint8_t sent[] = {0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00};
    for (uint8_t b : sent)
        ASSERT_TRUE(krel::sorn::midi_ring_push(out, b, krel::sorn::kMIDIStampNow));

    std::vector<uint8_t> got;
    ASSERT_TRUE(rig.wait_for([&] {
        uint8_t bytes[64];
        uint32_t n = krel::sorn::midi_ring_drain(in, bytes, nullptr, 64);
        got.insert(got.end(), bytes, bytes + n);
        return got.size() >= sizeof(sent);
    }));
    EXPECT_EQ(got, std::vector<uint8_t>(sent, sent + sizeof(sent)));
    rig.on_work_loop([](ZelkFireWire& d) { d.SetMIDIEnabled(false); });
}

// Each data block carries the MIDI of one port in turn (block n: port (DBC + n) mod 8): with
// several ports on a stream, every port's bytes come back on that port, in order.
TEST_F(Streams, MIDIOfSeveralPortsOfOneStreamKeepsItsPorts)
{
    sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
    profile.tx_streams[0].midi_ports = 3;
    profile.rx_streams[0].midi_ports = 3;
    sim::SornMixer* mixer = PlugAndSettle(
        sim::SornMixer::create(profile, sim::make_guid(profile, ++gSerial), {}, sim::AudioInput::loopback));
    const int slot = DeviceSlot(mixer);
    ASSERT_GE(slot, 0);
    ExpectStreaming(mixer);
    rig.on_work_loop([](ZelkFireWire& d) { d.SetMIDIEnabled(true); });
    krel::sorn::MIDI_BUFFER_BLOCK* block = rig.driver()->MIDIBufferBlock();
    constexpr uint32_t kPorts = 3;
    std::vector<uint8_t> sent[kPorts];
    for (uint32_t port = 0; port < kPorts; ++port) {
        krel::sorn::midi_ring_discard(block->rings[krel::sorn::kMIDIDeviceToHost][slot][port]);
        sent[port] = {uint8_t(0x90 + port), uint8_t(0x30 + port), 0x7F, uint8_t(0x80 + port), uint8_t(0x30 + port), 0x00};
        for (uint8_t b : sent[port])
            ASSERT_TRUE(krel::sorn::midi_ring_push(block->rings[krel::sorn::kMIDIHostToDevice][slot][port], b,
                                                   krel::sorn::kMIDIStampNow));
    }
    std::vector<uint8_t> got[kPorts];
    ASSERT_TRUE(rig.wait_for([&] {
        bool all = true;
        for (uint32_t port = 0; port < kPorts; ++port) {
            uint8_t bytes[64];
            const uint32_t n = krel::sorn::midi_ring_drain(block->rings[krel::sorn::kMIDIDeviceToHost][slot][port], bytes,
                                                           nullptr, 64);
            got[port].insert(got[port].end(), bytes, bytes + n);
            all = all && got[port].size() >= sent[port].size();
        }
        return all;
    }));
    for (uint32_t port = 0; port < kPorts; ++port)
        EXPECT_EQ(got[port], sent[port]) << "port " << port;
    rig.on_work_loop([](ZelkFireWire& d) { d.SetMIDIEnabled(false); });
}

// A long stream of bytes, kept flowing through the host-to-device ring at the credit pace, comes
// back whole and in order, also while group callbacks are lost now and then: the catch-up runs the
// missed groups' fills late, after the controller sent the packets two groups on, and no byte may
// go into a packet that has already left.
TEST_F(Streams, EveryMIDIByteOfALongStreamLoopsBackInOrderThroughLostCallbacks)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    const int slot = DeviceSlot(mixer);
    ASSERT_GE(slot, 0);
    ExpectStreaming(mixer);
    rig.on_work_loop([](ZelkFireWire& d) { d.SetMIDIEnabled(true); });
    krel::sorn::MIDI_BUFFER_BLOCK* block = rig.driver()->MIDIBufferBlock();
    auto& out = block->rings[krel::sorn::kMIDIHostToDevice][slot][0];
    auto& in = block->rings[krel::sorn::kMIDIDeviceToHost][slot][0];
    krel::sorn::midi_ring_discard(in);

    // System-exclusive messages of 1000 bytes: F0, a counting body, F7.
    std::vector<uint8_t> sent;
    for (int message = 0; message < 4; ++message) {
        sent.push_back(0xF0);
        for (int i = 0; i < 998; ++i)
            sent.push_back(uint8_t((i + message * 31) & 0x7F));
        sent.push_back(0xF7);
    }

    // The test thread is the plug-in here and runs the bus itself, 8 cycles at a time, so that
    // it drains the device-to-host ring long before it could overrun. Every 40 ms a few queued
    // callbacks are dropped (two sends in a row among them, now and then). It stops once a bus
    // second has passed with everything sent and nothing new received.
    rig.pause_pump();
    const uint64_t heard_before = mixer->streaming().rx_stats(0).midi_bytes;
    const uint64_t echoed_before = mixer->streaming().tx_stats(0).midi_bytes;
    std::vector<uint8_t> got;
    size_t pushed = 0;
    uint64_t quiet = 0;
    for (uint64_t step = 0; got.size() < sent.size() && quiet < 1000 && step < 100000; ++step) {
        while (pushed < sent.size() && krel::sorn::midi_ring_push(out, sent[pushed], krel::sorn::kMIDIStampNow))
            ++pushed;
        if (step % 40 == 20) {
            fw::IsochFaults faults;
            faults.lost_callbacks = 1 + uint32_t(step / 40 % 4);
            rig.firewire().isoch().set_faults(faults);
        }
        rig.run_cycles(8);
        uint8_t bytes[256];
        const uint32_t n = krel::sorn::midi_ring_drain(in, bytes, nullptr, sizeof bytes);
        got.insert(got.end(), bytes, bytes + n);
        quiet = n > 0 || pushed < sent.size() ? 0 : quiet + 1;
    }
    rig.firewire().isoch().set_faults({});
    rig.resume_pump();
    rig.on_work_loop([](ZelkFireWire& d) { d.SetMIDIEnabled(false); });
    EXPECT_GT(rig.firewire().isoch().stats().callbacks_lost, 0u);
    const size_t mismatch = size_t(std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin());
    SCOPED_TRACE("first difference at byte " + std::to_string(mismatch) + " of " + std::to_string(got.size())
                 + " received, " + std::to_string(pushed) + " sent; the mixer heard "
                 + std::to_string(mixer->streaming().rx_stats(0).midi_bytes - heard_before) + " and sent back "
                 + std::to_string(mixer->streaming().tx_stats(0).midi_bytes - echoed_before));
    EXPECT_EQ(pushed, sent.size());
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_EQ(got, sent);
}

TEST_F(Streams, BusResetWhileStreamingBringsStreamsBack)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    ExpectStreaming(mixer);
    const size_t restarts = rig.recorder().count(krel::sorn::kBusNotificationInterfaceReady);
    rig.bus_reset();
    ASSERT_TRUE(rig.wait_for([&] {
        return rig.recorder().count(krel::sorn::kBusNotificationInterfaceReady) > restarts;
    }));
    ASSERT_TRUE(rig.wait_settled());
    rig.on_work_loop([](ZelkFireWire& d) { d.ClearAudioErrorCount(); });
    ExpectStreaming(mixer);
}

// The clock query reports a transmit stream as locked while the stream that receives it has had
// a valid packet within the last 15 timer ticks: received, then aged out with the bus held.
TEST_F(Streams, ClockParamReportsTheReceivedTransmitStreamLockedUntilItAgesOut)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    ExpectStreaming(mixer);
    auto clock = [&] {
        return rig.read<krel::sorn::ioctl::DEVICE_CLOCK>([](ZelkFireWire& d) {
            krel::sorn::ioctl::DEVICE_CLOCK c{};
            d.GetCurrentClockParam(0, &c);
            return c;
        });
    };
    ASSERT_TRUE(rig.wait_for([&] { return clock().tx_locked[0] == 1; }));
    EXPECT_EQ(clock().tx_locked[1], 0u) << "the mixer has no second transmit stream";

    // With the bus held no receive callback clears the age: 14 ticks still count as locked, 15
    // not; nor does a stream whose last packet was invalid.
    rig.pause_pump();
    uint32_t locked[3] = {};
    rig.on_work_loop([&](ZelkFireWire& d) {
        _SORN_STREAM_STRUCT& stream = d.Streams().receive[0];
        krel::sorn::ioctl::DEVICE_CLOCK c{};
        SornAtomicStore(stream.callbackAge, 14u);
        d.GetCurrentClockParam(0, &c);
        locked[0] = c.tx_locked[0];
        d.AgeReceiveStreams();
        d.GetCurrentClockParam(0, &c);
        locked[1] = c.tx_locked[0];
        SornAtomicStore(stream.callbackAge, 0u);
        SornAtomicStore(stream.validPacket, 0u);
        d.GetCurrentClockParam(0, &c);
        locked[2] = c.tx_locked[0];
    });
    rig.resume_pump();
    EXPECT_EQ(locked[0], 1u) << "age 14";
    EXPECT_EQ(locked[1], 0u) << "age 15";
    EXPECT_EQ(locked[2], 0u) << "an invalid last packet";
    // The next valid packet locks it again.
    EXPECT_TRUE(rig.wait_for([&] { return clock().tx_locked[0] == 1; }));
}

// A reset that comes while nothing streams yet (a second mixer joining the bus right after the
// first) must not keep the streams of the restart that follows from running.
TEST_F(Streams, BusResetBeforeTheFirstRestartStillLetsStreamsRun)
{
    rig.on_work_loop([](ZelkFireWire& d) { d.ClearAudioErrorCount(); });
    sim::SornMixer* mixer = rig.plug(LoopbackMixer());
    rig.bus_reset();
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.Streams().sendCount > 0 && !d.RestartPending(); }));
    ASSERT_TRUE(rig.wait_settled());
    ExpectStreaming(mixer);
}

TEST_F(Streams, UnplugMidStreamGivesEverythingBack)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    ExpectStreaming(mixer);
    EXPECT_NE(fw::isoch_object_counts(), fw::IsochObjectCounts{});
    rig.unplug(mixer->guid());
    EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceCount() == 0 && d.Streams().sendCount == 0; }));
    // TearDown checks that channels, ports, pools, buffers and bandwidth are all back.
}

TEST_F(Streams, PacketTablesAndEngineRingsTakePagesOfTheirOwnAndGiveThemBack)
{
    const krel::sorn::StreamMemoryInUse before = krel::sorn::StreamMemoryInUseNow();
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    ExpectStreaming(mixer);
    struct Seen {
        uint64_t tables, rings, streams;
    };
    // Every stream's per-slot tables and every engine ring, at least, are in stream memory.
    const Seen s = rig.read<Seen>([](ZelkFireWire& d) {
        const SornStreams& st = d.Streams();
        Seen seen{};
        auto add = [&seen](const _SORN_STREAM_STRUCT& r) {
            seen.tables += uint64_t(r.slotCount) * sizeof(SORN_PACKET_INFO);
            seen.rings += SornAtomicLoad(r.engineBufferBytes);
            ++seen.streams;
        };
        for (uint32_t i = 0; i < st.sendCount; ++i)
            add(st.send[i]);
        for (uint32_t i = 0; i < st.receiveCount; ++i)
            add(st.receive[i]);
        return seen;
    });
    ASSERT_EQ(s.streams, 2u);
    EXPECT_GT(s.rings, 0u);
    const krel::sorn::StreamMemoryInUse streaming = krel::sorn::StreamMemoryInUseNow();
    EXPECT_GE(streaming.bytes - before.bytes, s.tables + s.rings);
    EXPECT_GE(streaming.buffers - before.buffers, 4u);

    rig.unplug(mixer->guid());
    EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceCount() == 0 && d.Streams().sendCount == 0; }));
    EXPECT_TRUE(rig.wait_for([&] { return krel::sorn::StreamMemoryInUseNow().bytes == before.bytes; }))
        << krel::sorn::StreamMemoryInUseNow().bytes << " bytes in use, " << before.bytes << " before";
}

TEST_F(Streams, UnplugMidRestartGivesEverythingBack)
{
    sim::MixerKnobs knobs;
    knobs.lock_delay_ms = 800; // a rate change keeps the restart waiting for lock
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer(knobs));
    rig.log().clear();
    // A rate other than the one the driver runs at, so that it restarts.
    const bool at96k = rig.read<bool>([](ZelkFireWire& d) { return d.CurrentClock() == krel::sorn::kClock96k; });
    const uint32_t clock = at96k ? krel::sorn::kClock48k : krel::sorn::kClock96k;
    rig.on_work_loop([clock](ZelkFireWire& d) { d.SetNewSamplingRate(clock); });
    ASSERT_TRUE(rig.log().wait_for(at96k ? "ZelkFireWire::RestartStreaming (sr 48000" : "ZelkFireWire::RestartStreaming (sr 96000",
                                   kLimit));
    rig.pause_pump(); // the restart is frozen in its wait for lock
    rig.firewire().unplug(mixer->guid());
    rig.resume_pump();
    rig.firewire().wait_idle();
    EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceCount() == 0 && d.Streams().sendCount == 0; }));
}

TEST_F(Streams, LostGroupCallbackCountsOnceAndStreamingGoesOn)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    ExpectStreaming(mixer);
    // The bus's counts run over the whole program: this test's loss is one more.
    const uint64_t lost = rig.firewire().isoch().stats().callbacks_lost;
    fw::IsochFaults faults;
    faults.lost_callbacks = 1;
    rig.firewire().isoch().set_faults(faults);
    ASSERT_TRUE(rig.wait_for([&] { return rig.firewire().isoch().stats().callbacks_lost == lost + 1; }));
    ASSERT_TRUE(rig.run_bus(16000));
    const BUS_ERROR e = Errors();
    EXPECT_EQ(e.callback_gaps, 1u);
    EXPECT_EQ(e.tx_slips, 0u);
    EXPECT_EQ(e.rx_dbc_errors, 0u);
    EXPECT_EQ(mixer->streaming().rx_stats(0).dbc_errors, 0u);
}

// A failure at each allocation step leaves that stream out, the other one streams, and the next
// restart builds both again.
struct FailureCase {
    const char* name;
    fw::IsochFaults faults;
    bool buffer;
};

class StreamsAllocationFailure : public Streams, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StreamsAllocationFailure, LeavesTheStreamOutAndUndoesItsSteps)
{
    sim::SornMixer* mixer = PlugAndSettle(LoopbackMixer());
    ExpectStreaming(mixer);
    const fw::IsochObjectCounts full = fw::isoch_object_counts();
    const uint32_t bandwidth = rig.firewire().isoch().bandwidth_available();

    const FailureCase c = GetParam();
    if (c.buffer)
        fw::fail_next_buffer_creations(1);
    else
        rig.firewire().isoch().set_faults(c.faults);
    Restart();
    const uint32_t streams = rig.read<uint32_t>([](ZelkFireWire& d) {
        return d.Streams().sendCount + d.Streams().receiveCount;
    });
    EXPECT_EQ(streams, 1u);
    const fw::IsochObjectCounts partial = fw::isoch_object_counts();
    EXPECT_EQ(partial.channels, full.channels - 1);
    EXPECT_EQ(partial.local_ports, full.local_ports - 1);
    EXPECT_EQ(partial.pools, full.pools - 1);
    EXPECT_EQ(partial.buffers, full.buffers - 1);
    EXPECT_GT(rig.firewire().isoch().bandwidth_available(), bandwidth);

    rig.firewire().isoch().set_faults({});
    Restart();
    EXPECT_EQ(fw::isoch_object_counts(), full);
    EXPECT_EQ(rig.firewire().isoch().bandwidth_available(), bandwidth);
    rig.on_work_loop([](ZelkFireWire& d) { d.ClearAudioErrorCount(); });
    ExpectStreaming(mixer);
}

fw::IsochFaults Fault(uint32_t fw::IsochFaults::*field)
{
    fw::IsochFaults f;
    f.*field = 1;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StreamsAllocationFailure,
    ::testing::Values(FailureCase{"buffer", {}, true},
                      FailureCase{"pool", Fault(&fw::IsochFaults::fail_pool_creations), false},
                      FailureCase{"port", Fault(&fw::IsochFaults::fail_port_creations), false},
                      FailureCase{"channel", Fault(&fw::IsochFaults::fail_channel_creations), false},
                      FailureCase{"channel_number", Fault(&fw::IsochFaults::fail_channel_allocations), false},
                      FailureCase{"bandwidth", Fault(&fw::IsochFaults::fail_bandwidth_allocations), false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace streamstest
