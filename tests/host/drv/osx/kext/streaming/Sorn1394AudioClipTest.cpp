/*
 * Checks that ConvertInputSamples turns 24-bit input into floats starting at the requested frame,
 * and that ClipOutputSamples writes mix frames into a ring of send-packet payloads. Packets builds
 * payloads filled with 0xEE, each an 8-byte CIP header followed by data blocks, plus an address
 * table that serves as the stream's payload_addresses. sample reads a big-endian quadlet back, and
 * untouched proves bytes were left alone. mix_buffer gives each frame and channel a distinct value
 * in steps, so every written quadlet shows where it came from. The tests trace the frame-to-packet
 * mapping from sample_offset and position_mark, wrapping around the engine buffer and the ring,
 * null positions, and dual-wire interleaving.
 */
#include "Sorn1394AudioClip.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

using namespace krel::sorn;

namespace {

// 0xEE fills every payload byte, so any byte the conversion skips can be recognised afterwards.
constexpr uint8_t kFill = 0xEE;       // what the packets held before the call
constexpr float kStep = 1.0f / 8388608.0f;

// A ring of send packets: each payload is the 8-byte CIP header and `blocks` data blocks.
struct Packets {
    // The payload size is 8 header bytes plus blocks * block_quadlets quadlets. Storing it as
    // uint32_t vectors keeps each payload 4-byte aligned.
    Packets(uint32_t slot_count, uint32_t blocks, uint32_t block_quadlets)
        : m_bytes_per_payload(8 + blocks * block_quadlets * 4)
        , m_storage(slot_count, std::vector<uint32_t>(m_bytes_per_payload / 4))
    {
        for (auto& payload : m_storage) {
            std::memset(payload.data(), kFill, m_bytes_per_payload);
            m_addresses.push_back(reinterpret_cast<uint8_t*>(payload.data()));
        }
    }

    // The value of quadlet q of data block b of the packet at position p (big-endian bytes).
    int32_t sample(uint32_t p, uint32_t b, uint32_t q, uint32_t block_quadlets) const
    {
        // The 8 skips the CIP header. Block b starts b * block_quadlets quadlets further in.
        const uint8_t* at = m_addresses[p] + 8 + (b * block_quadlets + q) * 4;
        return static_cast<int32_t>((uint32_t { at[0] } << 24) | (uint32_t { at[1] } << 16) | (uint32_t { at[2] } << 8) | at[3]);
    }
    bool untouched(uint32_t p, uint32_t byte_offset, uint32_t bytes) const
    {
        for (uint32_t i = 0; i < bytes; ++i) {
            if (m_addresses[p][byte_offset + i] != kFill)
                return false;
        }
        return true;
    }

    // Declared before m_storage because m_storage's initializer reads it, and members are
    // initialised in declaration order.
    uint32_t m_bytes_per_payload;
    std::vector<std::vector<uint32_t>> m_storage;
    std::vector<uint8_t*> m_addresses;
};

// Four fill bytes read as one quadlet: the value of any quadlet nothing wrote.
constexpr int32_t kUntouched = static_cast<int32_t>(0xEEEEEEEE);

// Mix sample of frame f, channel k: a distinct value in 24-bit steps.
float mix_value(uint32_t f, uint32_t k) { return static_cast<float>(static_cast<int32_t>(f * 16 + k) - 100) * kStep; }
// f * 16 + k - 100 is distinct for up to 16 channels. Early frames come out negative, so sign
// extension is exercised too: frame 0, channel 0 is -100 steps.
int32_t mix_steps(uint32_t f, uint32_t k) { return static_cast<int32_t>(f * 16 + k) - 100; }

// Interleaved frame by frame: sample k of frame f is at f * channels + k.
std::vector<float> mix_buffer(uint32_t frames, uint32_t channels)
{
    std::vector<float> mix(frames * channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t k = 0; k < channels; ++k)
            mix[f * channels + k] = mix_value(f, k);
    return mix;
}

}   // namespace

TEST(ConvertInputSamples, ConvertsTheFramesFromTheFirstFrame)
{
    // n << 8 puts n in the top 24 bits, so each input converts to n steps.
    const int32_t input[8] = { 1 << 8, 2 << 8, 3 << 8, 4 << 8, 5 << 8, 6 << 8, 7 << 8, 8 << 8 };
    float out[6] = { 9, 9, 9, 9, 9, 9 };
    // Frames 1 and 2 are input[2..5], steps 3 to 6. They land at out[0], not at the first frame's
    // offset, and the last two outputs keep their 9s.
    ConvertInputSamples(input, out, 1, 2, 2);   // frames 1 and 2 of a stereo buffer
    const float expected[6] = { 3 * kStep, 4 * kStep, 5 * kStep, 6 * kStep, 9, 9 };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;

    // With a null source or destination, nothing is converted: out[0] still holds the value from
    // the first call.
    ConvertInputSamples(nullptr, out, 0, 2, 2);
    ConvertInputSamples(input, nullptr, 0, 2, 2);
    EXPECT_EQ(out[0], 3 * kStep);
}

TEST(ClipOutputSamples, WithoutAStreamOrAlignmentNothingIsWritten)
{
    Packets packets(4, 8, 3);
    const std::vector<float> mix = mix_buffer(32, 2);
    // A null stream returns kNoStream before anything is read.
    EXPECT_EQ(ClipOutputSamples(mix.data(), 0, 8, nullptr), ClipOutcome::kNoStream);

    // The final field is false, and the call then returns kNotAligned without touching any payload
    // byte.
    CLIP_SEND_STREAM stream { packets.m_addresses.data(), 4, 0, 0, 32, 8, 3, 2, false, false };
    EXPECT_EQ(ClipOutputSamples(mix.data(), 0, 8, &stream), ClipOutcome::kNotAligned);
    for (uint32_t p = 0; p < 4; ++p)
        EXPECT_TRUE(packets.untouched(p, 0, packets.m_bytes_per_payload));
}

TEST(ClipOutputSamples, NormalModeMapsFramesToBlocksInRunsAcrossPackets)
{
    // 2 channels and a MIDI quadlet per block, 8 blocks per packet, a ring of 4 packets.
    constexpr uint32_t kChannels = 2, kBlockQuadlets = 3, kBlocks = 8, kSlots = 4, kFrames = 32;
    Packets packets(kSlots, kBlocks, kBlockQuadlets);
    const std::vector<float> mix = mix_buffer(kFrames, kChannels);
    // Frame 5 is block 0 of the packet at position 1.
    CLIP_SEND_STREAM stream { packets.m_addresses.data(), kSlots, 1, 5, kFrames, kBlocks, kBlockQuadlets, kChannels, false, true };

    // Frames 8..17: m = 3, so packet 1 blocks 3..7, then packet 2 blocks 0..4.
    ASSERT_EQ(ClipOutputSamples(mix.data(), 8, 10, &stream), ClipOutcome::kWritten);
    for (uint32_t f = 8; f < 18; ++f) {
        const uint32_t p = f < 13 ? 1 : 2;
        const uint32_t b = f < 13 ? f - 5 : f - 13;
        for (uint32_t k = 0; k < kChannels; ++k)
            EXPECT_EQ(packets.sample(p, b, k, kBlockQuadlets), mix_steps(f, k)) << "frame " << f;
        // Quadlet 2 of each block, the MIDI quadlet, is never written by the audio path.
        EXPECT_EQ(packets.sample(p, b, 2, kBlockQuadlets), kUntouched) << "MIDI quadlet of frame " << f;
    }
    // The 8-byte CIP header of every packet is left alone.
    for (uint32_t p = 0; p < kSlots; ++p)
        EXPECT_TRUE(packets.untouched(p, 0, 8)) << "CIP header " << p;
    // Block 2 of packet 1 comes before frame 8's block, and block 5 of packet 2 after frame 17's,
    // so both stay untouched.
    EXPECT_EQ(packets.sample(1, 2, 0, kBlockQuadlets), kUntouched);
    EXPECT_EQ(packets.sample(2, 5, 0, kBlockQuadlets), kUntouched);
    EXPECT_TRUE(packets.untouched(0, 0, packets.m_bytes_per_payload));
    EXPECT_TRUE(packets.untouched(3, 0, packets.m_bytes_per_payload));
}

TEST(ClipOutputSamples, FramesBeforeTheSampleOffsetWrapAndPositionsWrapAroundTheRing)
{
    constexpr uint32_t kChannels = 4, kBlockQuadlets = 5, kBlocks = 8, kSlots = 4, kFrames = 32;
    Packets packets(kSlots, kBlocks, kBlockQuadlets);
    const std::vector<float> mix = mix_buffer(kFrames, kChannels);
    // Frame 20 is block 0 of the packet at position 3.
    CLIP_SEND_STREAM stream { packets.m_addresses.data(), kSlots, 3, 20, kFrames, kBlocks, kBlockQuadlets, kChannels, false, true };

    // Frames 26..33 wrap nothing in the engine, but m = 6: packet 3 blocks 6, 7, then packet 0.
    ASSERT_EQ(ClipOutputSamples(mix.data(), 26, 6, &stream), ClipOutcome::kWritten);
    for (uint32_t f = 26; f < 32; ++f) {
        const uint32_t p = f < 28 ? 3 : 0;
        const uint32_t b = f < 28 ? f - 20 : f - 28;
        for (uint32_t k = 0; k < kChannels; ++k)
            EXPECT_EQ(packets.sample(p, b, k, kBlockQuadlets), mix_steps(f, k)) << "frame " << f;
    }
    // Frame 2 lies before the sample offset: m = (32 + 2 - 20) mod 32 = 14, packet 0 block 6.
    ASSERT_EQ(ClipOutputSamples(mix.data(), 2, 1, &stream), ClipOutcome::kWritten);
    EXPECT_EQ(packets.sample(0, 6, 0, kBlockQuadlets), mix_steps(2, 0));
}

// With offset 0 and mark 0, frames 4 to 7 fill packet 0, blocks 4 to 7. Frames 8 to 15 map to
// position 1, whose entry is null, so they are dropped. Frames 16 to 19 fill packet 2, blocks 0 to
// 3.
TEST(ClipOutputSamples, PositionsWithoutAPayloadAreSkipped)
{
    constexpr uint32_t kChannels = 2, kBlockQuadlets = 2, kBlocks = 8, kSlots = 4, kFrames = 32;
    Packets packets(kSlots, kBlocks, kBlockQuadlets);
    // The stream gets a copy of the table, so the fixture's own addresses still reach packet 1 for
    // the untouched check.
    std::vector<uint8_t*> table = packets.m_addresses;
    table[1] = nullptr;   // no data packet has taken position 1 yet
    const std::vector<float> mix = mix_buffer(kFrames, kChannels);
    CLIP_SEND_STREAM stream { table.data(), kSlots, 0, 0, kFrames, kBlocks, kBlockQuadlets, kChannels, false, true };

    ASSERT_EQ(ClipOutputSamples(mix.data(), 4, 16, &stream), ClipOutcome::kWritten);
    EXPECT_EQ(packets.sample(0, 4, 1, kBlockQuadlets), mix_steps(4, 1));
    EXPECT_TRUE(packets.untouched(1, 0, packets.m_bytes_per_payload));
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(packets.sample(2, b, 0, kBlockQuadlets), mix_steps(16 + b, 0)) << b;
    // The call ends at frame 19, so block 4 of packet 2 keeps its fill.
    EXPECT_EQ(packets.sample(2, 4, 0, kBlockQuadlets), kUntouched);
}

TEST(ClipOutputSamples, DualWireInterleavesTwoFramesPerBlockByTheTruncatingRule)
{
    // 2 channels at twice the wire rate: blocks of 2 x 2 + 1 quadlets, 8 frames in 4 blocks.
    constexpr uint32_t kChannels = 2, kBlockQuadlets = 5, kFramesPerPacket = 8, kSlots = 2, kFrames = 16;
    // Each packet holds 4 blocks of 5 quadlets. Each block carries two frames: channel k takes
    // quadlets 2k and 2k + 1, and quadlet 4 is MIDI.
    Packets packets(kSlots, kFramesPerPacket / 2, kBlockQuadlets);
    std::vector<float> mix = mix_buffer(kFrames, kChannels);
    mix[3 * kChannels + 1] = 1.5f * kStep;   // truncated to 1, never rounded to 2
    CLIP_SEND_STREAM stream { packets.m_addresses.data(), kSlots, 0, 0, kFrames, kFramesPerPacket, kBlockQuadlets, kChannels, true, true };

    // Frames 0 to 7 fill packet 0. Frames 8 and 9 share block 0 of packet 1.
    ASSERT_EQ(ClipOutputSamples(mix.data(), 0, 10, &stream), ClipOutcome::kWritten);
    for (uint32_t f = 0; f < 10; ++f) {
        const uint32_t p = f / kFramesPerPacket;
        const uint32_t v = f % kFramesPerPacket;
        for (uint32_t k = 0; k < kChannels; ++k) {
            const int32_t expected = (f == 3 && k == 1) ? 1 : mix_steps(f, k);
            // v = f mod 8 picks block v / 2 and lane v mod 2. Frame 3, channel 1 lands in block 1,
            // quadlet 3, and its 1.5 steps truncate to 1.
            EXPECT_EQ(packets.sample(p, v / 2, 2 * k + v % 2, kBlockQuadlets), expected) << "frame " << f << " ch " << k;
        }
    }
    for (uint32_t b = 0; b < 4; ++b)
        EXPECT_EQ(packets.sample(0, b, 4, kBlockQuadlets), kUntouched) << "MIDI quadlet of block " << b;
    // Frames 8 and 9 fill only block 0 of packet 1, so block 1 keeps its fill.
    EXPECT_EQ(packets.sample(1, 1, 0, kBlockQuadlets), kUntouched);
    EXPECT_TRUE(packets.untouched(1, 0, 8));
}
