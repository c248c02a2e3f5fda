// The receive path's sample loops give the same engine buffer, positions, time stamps and MIDI ring
// contents with every instruction set (scalar, SSE2, AVX2), over random packets: random audio
// quadlets and labels, short and empty packets, invalid packets, DBC breaks, every channel count
// around the vector widths, normal and dual-wire mode, and an engine buffer that wraps inside a
// packet (and, in dual-wire mode, between the two frames of a block).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "SornMIDIBuffer.h"
#include "SornMIDIRings.h"
#include "SornStreams.h"
#include "SornUtils.h"

namespace {

using namespace krel::sorn;

// Records each TakeTimeStamp call as uptime_ns * 2 plus the loop flag, so a single vector compares
// both the times and the flags between runs.
class StampRecorder final : public SornEngineTimeStamps {
public:
    void TakeTimeStamp(bool incrementLoopCount, uint64_t uptime_ns) override
    {
        stamps.push_back(uptime_ns * 2 + (incrementLoopCount ? 1 : 0));
    }
    uint32_t SampleFramesPerBuffer() const override { return 0; }
    std::vector<uint64_t> stamps;
};

struct Case {
    uint32_t rate;
    uint32_t channels;
    bool dualWire;
    uint32_t bufferFrames;
};

// What a run leaves behind, compared byte for byte between instruction sets.
struct Outcome {
    std::vector<int32_t> engine;
    std::vector<uint64_t> stamps;
    std::vector<uint8_t> midi;
    uint32_t samplePosition;
    uint32_t expectedDBC;
    uint32_t dbcErrors;
    bool operator==(const Outcome& o) const
    {
        return engine == o.engine && stamps == o.stamps && midi == o.midi && samplePosition == o.samplePosition
            && expectedDBC == o.expectedDBC && dbcErrors == o.dbcErrors;
    }
};

// Five packets in each of three groups make a ring of 15 slots; three laps fill and read each slot
// three times, 45 packets in all.
constexpr uint32_t kPacketsPerGroup = 5;
constexpr uint32_t kGroups = 3;
constexpr uint32_t kLaps = 3;

// Writes slot i as a device would, with random contents (the same for every run of one seed).
void FillSlot(std::mt19937& rng, uint8_t* slot, uint32_t cycle, uint8_t& dbc, uint32_t wireDBS, uint32_t maxBlocks,
              uint32_t audioQuadlets, uint8_t fdf, uint32_t step)
{
    uint32_t blocks = maxBlocks;
    // One packet in six carries a random block count from 0 to the maximum.
    if (rng() % 6 == 0)
        blocks = rng() % (maxBlocks + 1); // short or empty
    uint8_t packetFDF = fdf;
    uint8_t dbs = static_cast<uint8_t>(wireDBS);
    // Each fault hits one packet in 20: a wrong DBS or a flipped FDF bit marks the packet to be
    // skipped, and a DBC jump of 3 makes a break.
    const uint32_t fault = rng() % 20;
    if (fault == 0)
        dbs = static_cast<uint8_t>(wireDBS + 1); // invalid: skipped
    else if (fault == 1)
        packetFDF = static_cast<uint8_t>(fdf ^ 0x01); // invalid: skipped
    else if (fault == 2)
        dbc = static_cast<uint8_t>(dbc + 3); // a DBC break
    // The cycle stamp puts seconds modulo 8 from bit 13 up and the cycle within the second below,
    // so cycle 8000 becomes second 1, cycle 0.
    const uint32_t stamp = ((cycle / 8000) & 7) << 13 | (cycle % 8000);
    // The length counts the 8-byte CIP header plus the data blocks, each wireDBS quadlets long.
    const uint32_t length = 8 + blocks * wireDBS * 4;
    const uint32_t header = length << 16 | 0x1A0;
    std::memcpy(slot, &stamp, 4);
    std::memcpy(slot + 4, &header, 4);
    // One SYT in eight is 0xFFFF; the others name the cycle two ahead in the high nibble and a
    // random offset below 3072.
    const uint16_t syt = rng() % 8 == 0 ? 0xFFFF : static_cast<uint16_t>((((cycle + 2) & 0xF) << 12) | (rng() % 3072));
    const uint8_t cip[8] = {2, dbs, 0, dbc, 0x90, packetFDF, uint8_t(syt >> 8), uint8_t(syt)};
    std::memcpy(slot + 8, cip, 8);
    static const uint8_t kLabels[] = {0x80, 0x80, 0x81, 0x82, 0x83, 0x40, 0x84, 0x7F};
    for (uint32_t b = 0; b < blocks; ++b) {
        uint8_t* block = slot + 16 + b * wireDBS * 4;
        for (uint32_t k = 0; k < audioQuadlets; ++k) {
            const uint32_t q = static_cast<uint32_t>(rng());
            std::memcpy(block + 4 * k, &q, 4);
        }
        // Quadlets past the audio ones get a random entry of kLabels in their low byte, with
        // random upper bytes.
        for (uint32_t k = audioQuadlets; k < wireDBS; ++k) {
            uint32_t q = static_cast<uint32_t>(rng());
            q = (q & ~0xFFu) | kLabels[q % sizeof kLabels];
            std::memcpy(block + 4 * k, &q, 4);
        }
    }
    // The DBC advances only for packets not marked invalid, by blocks times step (2 in dual-wire),
    // so after a break the following packets keep counting from the shifted value.
    if (dbs == wireDBS && packetFDF == fdf)
        dbc = static_cast<uint8_t>(dbc + blocks * step);
}

// Builds one started receive stream over the slot ring, fills and reads every group kLaps times
// from one seeded generator, and returns what the reads left behind; two runs with equal case and
// seed differ only in isa.
Outcome ReadGroups(const Case& c, SornVectorISA isa, uint32_t seed)
{
    SornStreamSizes sizes{};
    EXPECT_TRUE(SornComputeStreamSizes(c.rate, c.channels, 1, c.dualWire, &sizes));
    // In dual-wire mode a wire block carries 2 * channels audio quadlets.
    const uint32_t audioQuadlets = c.dualWire ? 2 * c.channels : c.channels;

    SornStreams streams;
    streams.vectorISA = isa;
    streams.rate = c.rate;
    streams.ResetSYTTracking();
    StampRecorder engine;
    uint32_t errors[4] = {};
    std::atomic<bool> midiEnabled{true};
    auto block = std::make_unique<MIDI_BUFFER_BLOCK>();
    // The MIDI block starts zeroed, so its bytes compare alike between runs.
    std::memset(static_cast<void*>(block.get()), 0, sizeof(MIDI_BUFFER_BLOCK));
    MIDIRingTable rings(*block);
    streams.engine = &engine;
    streams.errorCounters = errors;
    streams.midiEnabled = &midiEnabled;
    streams.engineRunning = true;
    streams.masterReceive = 0;
    streams.receiveCount = 1;

    _SORN_STREAM_STRUCT& s = streams.receive[0];
    s.direction = kSornStreamReceive;
    s.index = 0;
    s.state = kSornStarted;
    s.audioChannels = c.channels;
    s.midiFlag = 1;
    s.dualWire = c.dualWire ? 1 : 0;
    s.dataBlockSize = c.channels + 1;
    s.cip[1] = static_cast<uint8_t>(sizes.wireDBS);
    s.cip[4] = 0x90;
    s.cip[5] = static_cast<uint8_t>(SampleRateToFDF(c.rate));
    s.sytInterval = GetSYTIntervalBySampleRate(c.rate);
    s.maxDataBlocks = sizes.maxDataBlocks;
    s.blocksPerPacket = sizes.blocksPerPacket;
    s.payloadQuadlets = sizes.payloadQuadlets;
    s.packetsPerGroup = kPacketsPerGroup;
    s.groupCount = kGroups;
    s.slotCount = kGroups * kPacketsPerGroup;
    s.expectedDBC = kSornNoDBC;
    // Port 5 keeps a null ring pointer, so every run also covers a port without a ring.
    for (uint32_t port = 0; port < kSornMaxStreamMIDIPorts; ++port)
        if (port != 5) // one port without a ring
            s.midiIn[port] = &rings.input(0, port);

    // Guard words after the buffer catch a write past its end.
    constexpr int32_t kGuard = 0x5A5A5A5A;
    // Sixteen guard words follow the frames; engineBufferBytes below covers only the frames.
    std::vector<int32_t> buffer(size_t(c.bufferFrames) * c.channels + 16, kGuard);
    s.engineBuffer = buffer.data();
    s.engineBufferBytes = c.bufferFrames * c.channels * 4;
    s.alignedWithEngine = 1;
    s.samplePosition = 0;

    std::vector<std::vector<uint8_t>> memory(s.slotCount, std::vector<uint8_t>(sizes.receiveSlotBytes));
    std::vector<SORN_PACKET_INFO> packets(s.slotCount);
    std::vector<ISOCH_GROUP_INFO> groups(kGroups);
    for (uint32_t i = 0; i < s.slotCount; ++i)
        packets[i].slot = memory[i].data();
    // Each group points at its own five packets and back at the stream.
    for (uint32_t g = 0; g < kGroups; ++g)
        groups[g] = ISOCH_GROUP_INFO{0, &packets[g * kPacketsPerGroup], g, nullptr, nullptr, nullptr, &s, 0};
    s.groups = groups.data();
    s.packets = packets.data();

    std::mt19937 rng(seed);
    uint8_t dbc = 0;
    // Starting at cycle 7990, the first lap runs through cycle 8004, so stamps cross from second 0
    // into second 1.
    uint32_t cycle = 7990; // crosses a second
    const uint32_t step = c.dualWire ? 2 : 1;
    for (uint32_t lap = 0; lap < kLaps; ++lap) {
        for (uint32_t g = 0; g < kGroups; ++g) {
            for (uint32_t i = 0; i < kPacketsPerGroup; ++i)
                FillSlot(rng, packets[g * kPacketsPerGroup + i].slot, cycle++, dbc, sizes.wireDBS, sizes.blocksPerPacket,
                         audioQuadlets, s.cip[5], step);
            // Group time is one second plus 125,000 ns per cycle, set after the group is filled
            // and before it is read.
            groups[g].time = 1'000'000'000ull + uint64_t(cycle) * 125'000;
            streams.ReadFirewireBuffers(&groups[g]);
        }
    }
    // Only the guard words are checked here; the frames themselves are compared across runs.
    for (size_t i = size_t(c.bufferFrames) * c.channels; i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], kGuard) << "written past the engine buffer at " << i;

    Outcome out;
    out.engine = buffer;
    out.stamps = engine.stamps;
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.get());
    out.midi.assign(bytes, bytes + sizeof(MIDI_BUFFER_BLOCK));
    out.samplePosition = s.samplePosition;
    out.expectedDBC = s.expectedDBC;
    out.dbcErrors = errors[kSornRxDBCErrors];
    return out;
}

// Lists the supported sets from narrowest to widest, so back() is the widest available, which the
// first test expects to be SornBestVectorISA.
std::vector<SornVectorISA> SupportedISAs()
{
    std::vector<SornVectorISA> isas;
    for (SornVectorISA isa : {SornVectorISA::kScalar, SornVectorISA::kSSE2, SornVectorISA::kAVX2})
        if (SornVectorISASupported(isa))
            isas.push_back(isa);
    return isas;
}

} // namespace

TEST(PacketPathVector, TheBestInstructionSetIsSupportedAndTheDefault)
{
    EXPECT_TRUE(SornVectorISASupported(SornBestVectorISA()));
    EXPECT_TRUE(SornVectorISASupported(SornVectorISA::kScalar));
    SornStreams streams;
    EXPECT_EQ(streams.vectorISA, SornBestVectorISA());
    EXPECT_EQ(SupportedISAs().back(), SornBestVectorISA());
}

TEST(PacketPathVector, ReceivedGroupsDecodeAlikeWithEveryInstructionSet)
{
    std::vector<Case> cases;
    // Channel counts straddle the 4 and 8 32-bit lanes of SSE2 and AVX2 registers and their
    // multiples.
    for (uint32_t channels : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 16u, 17u, 18u, 24u, 33u})
        for (bool dualWire : {false, true})
            cases.push_back({48000, channels, dualWire, 37});
    // 101 is prime, so no whole number of full packets fills the buffer exactly.
    cases.push_back({192000, 18, false, 101});
    cases.push_back({192000, 18, true, 101});
    cases.push_back({96000, 10, true, 16});
    cases.push_back({44100, 2, false, 8}); // a buffer shorter than a packet

    const std::vector<SornVectorISA> isas = SupportedISAs();
    for (const Case& c : cases) {
        // The seed depends only on the case, so every instruction set decodes the same packets as
        // the scalar reference.
        const Outcome reference = ReadGroups(c, SornVectorISA::kScalar, c.channels * 131 + c.dualWire);
        // An empty stamp list would mean the buffer never wrapped, and the comparison would then
        // miss the wrap path.
        EXPECT_FALSE(reference.stamps.empty()) << "the buffer should wrap: channels " << c.channels;
        for (SornVectorISA isa : isas) {
            const Outcome o = ReadGroups(c, isa, c.channels * 131 + c.dualWire);
            EXPECT_TRUE(o == reference) << "isa " << static_cast<int>(isa) << " rate " << c.rate << " channels "
                                        << c.channels << " dual-wire " << c.dualWire;
        }
    }
}
