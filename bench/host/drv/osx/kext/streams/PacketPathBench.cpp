// Speed of the isochronous packet path, each beside a memcpy of the same bytes in the same run:
// decoding one received group, filling one send group (SYT generation on, MIDI two groups
// ahead), and the largest configuration for one second of bus time, reported as the share of one
// core it needs ("core_share" = processing time / 1 s; the goal is under 0.02).
//
// The largest configuration is 8 send and 8 receive streams at 192 kHz, each with as many audio
// channels (and MIDI) as one bus carries when all 16 share its isochronous bandwidth at S800.
// The same 16 streams with 18 channels each, five times what any bus carries, are measured too,
// as a stress figure for the per-byte cost, and one mixer's two streams at 48 and 192 kHz, the
// packet path's own share beside which scripts/bench puts the kernel host's.
//
// The streams are built as AllocateStreams lays them out (ring geometry, slot sizes, a DCL pool
// of send DCLs) but without a bus: the jump notifications to the local port are not part of it.

#include <benchmark/benchmark.h>

#include <IOKit/firewire/IOFWDCLPool.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <firewire/IsochBus.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "SornMIDIBuffer.h"
#include "SornStreams.h"
#include "SornUtils.h"

namespace {

using namespace krel::sorn;

constexpr uint32_t kRate = 192000; // of the largest configuration and the single-stream benchmarks
constexpr uint32_t kChannels = 18; // of the single-stream benchmarks and the stress figure
constexpr uint32_t kOpMode = 1;

class FakeEngine final : public SornEngineTimeStamps {
public:
    void TakeTimeStamp(bool, uint64_t) override { ++stamps; }
    uint32_t SampleFramesPerBuffer() const override { return frames; }
    uint64_t stamps = 0;
    uint32_t frames = 0;
};

uint64_t FixedNow() { return 1'000'000'000; }

// One stream's memory, laid out like PrepareSendDCLs / PrepareRecvDCLs do (slots packed, none
// across a page).
struct StreamMemory {
    std::vector<uint8_t> bytes;
    std::vector<ISOCH_GROUP_INFO> groups;
    std::vector<SORN_PACKET_INFO> packets;
    std::vector<IOFWDCL*> jumpsA, jumpsB;
    std::vector<uint8_t*> payloads;
    std::vector<int32_t> engine;
    IOFWDCLPool* pool = nullptr;
    ~StreamMemory()
    {
        if (pool)
            pool->release();
    }
};

void Build(_SORN_STREAM_STRUCT& s, StreamMemory& m, uint32_t direction, uint32_t index, const SornRingGeometry& g,
           uint32_t framesPerBuffer, uint32_t channels, uint32_t rate)
{
    SornStreamSizes sizes{};
    SornComputeStreamSizes(rate, channels, 1, false, &sizes);
    std::memset(static_cast<void*>(&s), 0, sizeof(s));
    s.direction = direction;
    s.index = index;
    s.audioChannels = channels;
    s.midiFlag = 1;
    s.midiPortCount = 1;
    s.dataBlockSize = channels + 1;
    s.sytInterval = GetSYTIntervalBySampleRate(rate);
    s.maxDataBlocks = sizes.maxDataBlocks;
    s.blocksPerPacket = sizes.blocksPerPacket;
    s.payloadQuadlets = sizes.payloadQuadlets;
    s.groupCount = g.groups;
    s.packetsPerGroup = g.packetsPerGroup;
    s.slotCount = g.groups * g.packetsPerGroup;
    const bool send = direction == kSornStreamSend;
    s.slotSize = send ? sizes.sendSlotBytes : sizes.receiveSlotBytes;
    const uint32_t perPage = 4096 / s.slotSize;
    m.bytes.assign((size_t(s.slotCount) / perPage + 2) * 4096 + s.slotCount * 8, 0);
    m.packets.assign(s.slotCount, SORN_PACKET_INFO{});
    m.groups.assign(s.groupCount, ISOCH_GROUP_INFO{});
    uint8_t* base = m.bytes.data();
    for (uint32_t i = 0; i < s.slotCount; ++i) {
        m.packets[i].slot = base + (i / perPage) * 4096 + (i % perPage) * s.slotSize;
        m.packets[i].emptyPacket = base + (size_t(s.slotCount) / perPage + 1) * 4096 + i * 8;
        m.packets[i].sytTime = kSornNoTime;
    }
    for (uint32_t gi = 0; gi < s.groupCount; ++gi)
        m.groups[gi] = ISOCH_GROUP_INFO{0, &m.packets[gi * s.packetsPerGroup], gi, nullptr, nullptr, nullptr, &s, 0};
    s.groups = m.groups.data();
    s.packets = m.packets.data();
    s.cip[0] = 1;
    s.cip[1] = static_cast<uint8_t>(sizes.wireDBS);
    s.cip[4] = 0x90;
    s.cip[5] = static_cast<uint8_t>(SampleRateToFDF(rate));
    s.alignedWithEngine = 1;
    m.engine.assign(size_t(framesPerBuffer) * channels, 0);
    s.engineBuffer = m.engine.data();
    s.engineBufferBytes = static_cast<uint32_t>(m.engine.size() * 4);
    if (send) {
        m.pool = IOFWDCLPool::withCapacity(s.slotCount * 2);
        m.jumpsA.resize(s.slotCount);
        m.jumpsB.resize(s.slotCount);
        m.payloads.assign(s.slotCount, nullptr);
        for (uint32_t i = 0; i < s.slotCount; ++i) {
            IOVirtualRange data{reinterpret_cast<IOVirtualAddress>(m.packets[i].slot), s.slotSize};
            IOVirtualRange empty{reinterpret_cast<IOVirtualAddress>(m.packets[i].emptyPacket), 8};
            m.packets[i].dataDCL = m.pool->appendSendDCL(nullptr, 1, &data);
            m.packets[i].emptyDCL = m.pool->appendSendDCL(nullptr, 1, &empty);
        }
        for (uint32_t i = 0; i < s.slotCount; ++i) {
            m.jumpsA[i] = m.packets[(i + s.slotCount - 1) % s.slotCount].dataDCL;
            m.jumpsB[i] = m.packets[(i + s.slotCount - 1) % s.slotCount].emptyDCL;
        }
        s.jumpsA = m.jumpsA.data();
        s.jumpsB = m.jumpsB.data();
        s.payloadAddresses = m.payloads.data();
        s.expectedSendTime = kSornNoTime;
        s.nextSYTTime = kSornNoTime;
        s.sytReadIndex = 0xFFFF;
        s.minPhaseError = INT32_MAX;
        s.maxPhaseError = INT32_MIN;
        s.rephaseThreshold = s.sytInterval * kTicksPerSecond / (rate * 10);
        s.state = kSornRunning;
    } else {
        s.expectedDBC = kSornNoDBC;
        s.state = kSornRunning;
    }
}

// A master's measured SYT distances (4096 ticks per 32 frames at 192 kHz), generation on.
void Collected(SornStreams& st, uint32_t rate)
{
    st.rate = rate;
    st.ResetSYTTracking();
    const uint16_t distance = static_cast<uint16_t>(SampleRateToSYTDifference(rate) * GetSYTIntervalBySampleRate(rate));
    for (uint16_t& d : st.syt.distances)
        d = distance;
    st.syt.sum = uint32_t(distance) * 256;
    st.syt.average = distance;
    st.syt.generation = 1;
    st.syt.lastMasterSYTTime = 0;
    st.syt.engineReferenceTime = 0;
    st.engineRunning = true;
}

// Receive slots of one packet per cycle as a device sends them: full data packets with MIDI.
void FillReceived(_SORN_STREAM_STRUCT& s, uint64_t firstCycle)
{
    uint8_t dbc = 0;
    for (uint32_t i = 0; i < s.slotCount; ++i) {
        uint8_t* slot = s.packets[i].slot;
        const uint64_t cycle = firstCycle + i;
        const uint32_t stamp = uint32_t(((cycle / 8000) & 7) << 13 | (cycle % 8000));
        const uint32_t length = 8 + s.payloadQuadlets * 4;
        const uint32_t header = length << 16 | 0x1A0;
        std::memcpy(slot, &stamp, 4);
        std::memcpy(slot + 4, &header, 4);
        uint8_t* cip = slot + 8;
        const uint16_t syt = static_cast<uint16_t>((((cycle + 2) & 0xF) << 12) | 100);
        const uint8_t h[8] = {2, s.cip[1], 0, dbc, 0x90, s.cip[5], uint8_t(syt >> 8), uint8_t(syt)};
        std::memcpy(cip, h, 8);
        for (uint32_t b = 0; b < s.blocksPerPacket; ++b) {
            uint8_t* block = cip + 8 + b * s.cip[1] * 4;
            for (uint32_t k = 0; k < s.audioChannels; ++k) {
                const uint8_t q[4] = {0x40, uint8_t(b), uint8_t(k), uint8_t(i)};
                std::memcpy(block + k * 4, q, 4);
            }
            const uint8_t midi[4] = {uint8_t(b % 8 == 0 ? 0x81 : 0x80), 0x90, 0, 0};
            std::memcpy(block + s.audioChannels * 4, midi, 4);
        }
        dbc = static_cast<uint8_t>(dbc + s.blocksPerPacket);
    }
}

// Send time stamps of a group as the controller writes them after sending it.
void StampGroup(_SORN_STREAM_STRUCT& s, uint32_t group, uint64_t lap)
{
    for (uint32_t i = 0; i < s.packetsPerGroup; ++i) {
        const uint64_t cycle = lap * s.slotCount + group * s.packetsPerGroup + i;
        s.groups[group].packets[i].timeStamp =
            uint32_t(((cycle / 8000) & 0x7F) << 25 | (cycle % 8000) << 12);
    }
}

struct Fixture {
    uint32_t rate;
    SornRingGeometry geometry;
    SornStreams streams;
    FakeEngine engine;
    std::unique_ptr<MIDI_BUFFER_BLOCK> block = std::make_unique<MIDI_BUFFER_BLOCK>();
    std::unique_ptr<MIDIRingTable> rings = std::make_unique<MIDIRingTable>(*block);
    StreamMemory sendMemory[kSornMaxStreams];
    StreamMemory receiveMemory[kSornMaxStreams];
    std::atomic<bool> midiEnabled{true};
    uint32_t errors[4] = {};

    explicit Fixture(uint32_t count, uint32_t channels = kChannels, uint32_t sampleRate = kRate)
        : rate(sampleRate), geometry(SornComputeRingGeometry(sampleRate, kOpMode))
    {
        engine.frames = geometry.groups * geometry.packetsPerGroup * SamplingRateToSamplesPerFrameMax(rate);
        streams.engine = &engine;
        streams.errorCounters = errors;
        streams.midiEnabled = &midiEnabled;
        streams.now_ns = FixedNow;
        Collected(streams, rate);
        for (uint32_t i = 0; i < count; ++i) {
            Build(streams.send[i], sendMemory[i], kSornStreamSend, i, geometry, engine.frames, channels, rate);
            Build(streams.receive[i], receiveMemory[i], kSornStreamReceive, i, geometry, engine.frames, channels, rate);
            streams.send[i].midiOut[0] = rings->bindOutput(i % 5, i / 5, 8, 1 + i);
            streams.receive[i].midiIn[0] = &rings->input(i % 5, i / 5);
            FillReceived(streams.receive[i], 0);
        }
        streams.sendCount = streams.receiveCount = count;
        streams.masterReceive = 0;
    }
};

uint64_t GroupPayloadBytes(const _SORN_STREAM_STRUCT& s)
{
    return uint64_t(s.packetsPerGroup) * s.payloadQuadlets * 4;
}

void BM_DecodeGroup(benchmark::State& state)
{
    Fixture f(1);
    _SORN_STREAM_STRUCT& s = f.streams.receive[0];
    uint32_t g = 0;
    for (auto _ : state) {
        s.expectedDBC = kSornNoDBC; // the slots were prepared once; their DBCs repeat each lap
        f.streams.ReadFirewireBuffers(&s.groups[g]);
        g = (g + 1) % s.groupCount;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * GroupPayloadBytes(s)));
    state.SetItemsProcessed(int64_t(state.iterations() * s.packetsPerGroup));
}
BENCHMARK(BM_DecodeGroup);

// The same with each instruction set of the sample loops (the argument is the SornVectorISA; one
// this processor lacks is skipped).
void BM_DecodeGroupISA(benchmark::State& state)
{
    const auto isa = static_cast<SornVectorISA>(state.range(0));
    if (!SornVectorISASupported(isa)) {
        state.SkipWithError("instruction set not supported here");
        return;
    }
    Fixture f(1);
    f.streams.vectorISA = isa;
    _SORN_STREAM_STRUCT& s = f.streams.receive[0];
    uint32_t g = 0;
    for (auto _ : state) {
        s.expectedDBC = kSornNoDBC;
        f.streams.ReadFirewireBuffers(&s.groups[g]);
        g = (g + 1) % s.groupCount;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * GroupPayloadBytes(s)));
    state.SetItemsProcessed(int64_t(state.iterations() * s.packetsPerGroup));
}
BENCHMARK(BM_DecodeGroupISA)->ArgName("isa")->DenseRange(0, 2);

void BM_FillGroup(benchmark::State& state)
{
    Fixture f(1);
    _SORN_STREAM_STRUCT& s = f.streams.send[0];
    uint32_t g = 0;
    uint64_t lap = 1;
    for (auto _ : state) {
        // The controller's stamps are a dozen stores: timed with the fill rather than paused
        // around, since pausing reads the thread's CPU clock twice and costs more than the fill.
        StampGroup(s, g, lap);
        f.streams.FillFirewireBuffers(&s.groups[g]);
        if (++g == s.groupCount) {
            g = 0;
            ++lap;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * GroupPayloadBytes(s)));
    state.SetItemsProcessed(int64_t(state.iterations() * s.packetsPerGroup));
    state.counters["tx_slips"] = f.errors[kSornTxSlips];
}
BENCHMARK(BM_FillGroup);

// The bytes a group carries, copied once: the floor that decode and fill are compared with.
void BM_MemcpyGroup(benchmark::State& state)
{
    Fixture f(1);
    const _SORN_STREAM_STRUCT& s = f.streams.receive[0];
    const size_t bytes = GroupPayloadBytes(s);
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.SetItemsProcessed(int64_t(state.iterations() * s.packetsPerGroup));
}
BENCHMARK(BM_MemcpyGroup);

// The most audio channels per stream with which 8 send and 8 receive streams at 192 kHz (MIDI
// on each) fit the bus's isochronous bandwidth together at S800, claimed as the driver claims it.
uint32_t ChannelsOneBusCarries()
{
    uint32_t best = 0;
    for (uint32_t channels = 1; channels < 64; ++channels) {
        SornStreamSizes sizes{};
        if (!SornComputeStreamSizes(kRate, channels, 1, false, &sizes))
            break;
        const uint32_t units = fw::IsochBus::bandwidth_units(sizes.bandwidthPacketBytes, kFWSpeed800MBit);
        if (2 * kSornMaxStreams * units > fw::IsochBus::kDefaultBandwidthUnits)
            break;
        best = channels;
    }
    return best;
}

// Every group callback of one second of bus time of `count` send and `count` receive streams.
void RunOneSecond(benchmark::State& state, uint32_t count, uint32_t channels, uint32_t rate)
{
    Fixture f(count, channels, rate);
    const uint32_t P = f.geometry.packetsPerGroup;
    const uint32_t groupsPerSecond = 8000 / P;
    uint64_t lap = 1;
    uint32_t g = 0;
    double seconds = 0;
    for (auto _ : state) {
        double busy = 0;
        for (uint32_t n = 0; n < groupsPerSecond; ++n) {
            for (uint32_t i = 0; i < count; ++i)
                StampGroup(f.streams.send[i], g, lap);
            const auto start = std::chrono::steady_clock::now();
            for (uint32_t i = 0; i < count; ++i) {
                f.streams.receive[i].expectedDBC = kSornNoDBC;
                f.streams.ReadFirewireBuffers(&f.streams.receive[i].groups[g]);
            }
            for (uint32_t i = 0; i < count; ++i)
                f.streams.FillFirewireBuffers(&f.streams.send[i].groups[g]);
            busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (++g == f.geometry.groups) {
                g = 0;
                ++lap;
            }
        }
        state.SetIterationTime(busy);
        seconds += busy;
    }
    state.counters["channels"] = channels;
    state.counters["core_share"] = seconds / double(state.iterations());
    state.counters["tx_slips"] = f.errors[kSornTxSlips];
}

// Every group callback of one second of bus time of 8 send and 8 receive streams at 192 kHz.
void RunOneSecondOfAllStreams(benchmark::State& state, uint32_t channels)
{
    RunOneSecond(state, kSornMaxStreams, channels, kRate);
}

void BM_LargestConfigurationOneSecond(benchmark::State& state)
{
    const uint32_t channels = ChannelsOneBusCarries();
    if (channels == 0) {
        state.SkipWithError("no channel fits the bus");
        return;
    }
    RunOneSecondOfAllStreams(state, channels);
}
BENCHMARK(BM_LargestConfigurationOneSecond)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_AllStreamsOf18ChannelsOneSecond(benchmark::State& state)
{
    RunOneSecondOfAllStreams(state, kChannels);
}
BENCHMARK(BM_AllStreamsOf18ChannelsOneSecond)->UseManualTime()->Unit(benchmark::kMillisecond);

// One Zelk-i Mixer's streams (one send and one receive stream of 10 audio channels and MIDI) for
// one second of bus time at the rate of the argument: the packet path's own share of a core for
// one mixer, beside which scripts/bench puts the kernel host's share while streaming.
constexpr uint32_t kOneMixerChannels = 10;
void BM_OneMixerOneSecond(benchmark::State& state)
{
    RunOneSecond(state, 1, kOneMixerChannels, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_OneMixerOneSecond)->ArgName("rate")->Arg(48000)->Arg(192000)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
