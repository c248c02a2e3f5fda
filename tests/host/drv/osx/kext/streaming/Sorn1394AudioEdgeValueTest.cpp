// Every conversion path against a table of edge values with the quadlets each rule must give:
// full scale both ways, beyond full scale, infinities, NaNs, denormals and half steps, at odd
// counts and with unaligned heads and tails. And clipOutputSamples, on every path and for frame
// widths on both sides of the rule's four-channel line, against a frame-by-frame reference.

#include "Sorn1394AudioBlitter.h"
#include "AudioFloatPaths.h"
#include "Sorn1394AudioClip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr float kStep = 1.0f / 8388608.0f;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kMax = 8388607;
constexpr int32_t kMin = -8388608;

struct EdgeValue {
    float sample;
    int32_t rounded;     // floor(x * 2^23 + 0.5), clamped; NaN as 0
    int32_t truncated;   // x * 2^23 toward zero, clamped; NaN as 0
};

const EdgeValue kEdgeValues[] = {
    { 1.0f, kMax, kMax },                                   // full scale clamps to the top sample
    { -1.0f, kMin, kMin },
    { 1.0f - kStep, kMax, kMax },
    { 1.0f - kStep / 2, kMax, kMax },                       // rounds up past the top: clamped
    { -1.0f - kStep / 2, kMin, kMin },
    { 1.5f, kMax, kMax },                                   // beyond full scale
    { -1.5f, kMin, kMin },
    { 1e30f, kMax, kMax },
    { -1e30f, kMin, kMin },
    { std::numeric_limits<float>::max(), kMax, kMax },
    { std::numeric_limits<float>::lowest(), kMin, kMin },
    { kInf, kMax, kMax },
    { -kInf, kMin, kMin },
    { kNaN, 0, 0 },                                         // NaN is silence
    { -kNaN, 0, 0 },
    { std::numeric_limits<float>::signaling_NaN(), 0, 0 },
    { std::numeric_limits<float>::denorm_min(), 0, 0 },
    { -std::numeric_limits<float>::denorm_min(), 0, 0 },
    { std::numeric_limits<float>::min() / 2, 0, 0 },        // a larger denormal
    { 0.0f, 0, 0 },
    { -0.0f, 0, 0 },
    { 0.5f * kStep, 1, 0 },                                 // halves round upward, truncation drops them
    { -0.5f * kStep, 0, 0 },
    { 1.5f * kStep, 2, 1 },
    { -1.5f * kStep, -1, -1 },
    { -2.5f * kStep, -2, -2 },
    { 0.49999997f * kStep, 0, 0 },
    { 0.25f, 2097152, 2097152 },
    { -0.25f, -2097152, -2097152 },
};
constexpr uint32_t kEdgeCount = sizeof kEdgeValues / sizeof kEdgeValues[0];

int32_t swapped(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

class EdgeValues : public ::testing::Test {
protected:
    void TearDown() override { AudioFloatUsePath(m_saved); }

    const AudioFloatPath m_saved = AudioFloatActivePath();
    const std::vector<AudioFloatPath> m_paths = SupportedAudioFloatPaths();
};

// Odd counts and counts around each vector width, each with every misalignment of source and
// destination within a 64-byte line, and the table rotated so each value lands in a head, a
// middle and a tail.
const uint32_t kCounts[] = { 1, 2, 3, 4, 5, 7, 9, 15, 17, 29, 31, 33, 47, 63, 65, 97 };

}   // namespace

TEST_F(EdgeValues, TheScalarRulesGiveTheTable)
{
    for (const EdgeValue& e : kEdgeValues)
        EXPECT_EQ(Float32ToSwapInt24Truncated(e.sample), swapped(e.truncated)) << e.sample;
}

TEST_F(EdgeValues, EveryPathGivesTheTableForEveryCountAndAlignment)
{
    constexpr uint32_t kGuard = 16;
    constexpr int32_t kFill = 0x5A5A5A5A;
    alignas(64) static float source[128 + 16];
    alignas(64) static int32_t rounded[128 + 16 + 2 * kGuard];
    alignas(64) static int32_t truncated[128 + 16 + 2 * kGuard];
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        for (uint32_t count : kCounts) {
            for (uint32_t shift = 0; shift < 16; ++shift) {
                const uint32_t src_shift = shift, dst_shift = (shift * 5 + 3) % 16;
                const uint32_t rotation = shift * 7 + count;
                for (uint32_t i = 0; i < count; ++i)
                    source[src_shift + i] = kEdgeValues[(i + rotation) % kEdgeCount].sample;
                std::fill(std::begin(rounded), std::end(rounded), kFill);
                std::fill(std::begin(truncated), std::end(truncated), kFill);
                Float32ToSwapInt24_In_32_X86(source + src_shift, rounded + kGuard + dst_shift, count);
                Float32ToSwapInt24Truncated_In_32_X86(source + src_shift, truncated + kGuard + dst_shift, count);
                for (uint32_t i = 0; i < count; ++i) {
                    const EdgeValue& e = kEdgeValues[(i + rotation) % kEdgeCount];
                    // The rounding function truncates runs of fewer than four, as it always has.
                    ASSERT_EQ(rounded[kGuard + dst_shift + i], swapped(count >= 4 ? e.rounded : e.truncated))
                        << AudioFloatPathName(path) << " count " << count << " shift " << shift << " at " << i << " x " << e.sample;
                    ASSERT_EQ(truncated[kGuard + dst_shift + i], swapped(e.truncated))
                        << AudioFloatPathName(path) << " count " << count << " shift " << shift << " at " << i << " x " << e.sample;
                }
                for (uint32_t i = 0; i < kGuard + dst_shift; ++i)
                    ASSERT_TRUE(rounded[i] == kFill && truncated[i] == kFill) << AudioFloatPathName(path) << " before, count " << count;
                for (uint32_t i = kGuard + dst_shift + count; i < 2 * kGuard + dst_shift + count; ++i)
                    ASSERT_TRUE(rounded[i] == kFill && truncated[i] == kFill) << AudioFloatPathName(path) << " after, count " << count;
            }
        }
    }
}

TEST_F(EdgeValues, Int32ToFloatGivesTheScalarValueOnEveryPath)
{
    const int32_t edges[] = { std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0, -1, 1,
        kMax * 256, kMin * 256, 0x7FFFFF80, 0x7FFFFF7F, -0x7FFFFF81, 256, -256, 0x00800000, 0x40000000 };
    constexpr uint32_t kEdges = sizeof edges / sizeof edges[0];
    alignas(64) static int32_t source[128 + 16];
    alignas(64) static float destination[128 + 16];
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        for (uint32_t count : kCounts) {
            for (uint32_t shift = 0; shift < 16; ++shift) {
                for (uint32_t i = 0; i < count; ++i)
                    source[shift + i] = edges[(i + shift) % kEdges];
                NativeInt32ToFloat32_X86(source + shift, destination + (shift * 3) % 16, count);
                for (uint32_t i = 0; i < count; ++i) {
                    const float want = static_cast<float>(source[shift + i]) * (1.0f / 2147483648.0f);
                    ASSERT_EQ(std::memcmp(&destination[(shift * 3) % 16 + i], &want, 4), 0)
                        << AudioFloatPathName(path) << " count " << count << " at " << i << " value " << source[shift + i];
                }
            }
        }
    }
}

namespace {

// clipOutputSamples as it worked frame by frame: each frame of four channels or more by the
// rounding rule, narrower frames and dual-wire samples one at a time by the truncating rule.
void reference_clip(const float* mix, uint32_t first_frame, uint32_t frame_count, const krel::sorn::CLIP_SEND_STREAM& s)
{
    for (uint32_t f = first_frame; f < first_frame + frame_count; ++f) {
        const uint32_t m = (s.frames_per_buffer + f - s.sample_offset % s.frames_per_buffer) % s.frames_per_buffer;
        const uint32_t position = (s.position_mark + m / s.frames_per_packet) % s.slot_count;
        const uint32_t v = m % s.frames_per_packet;
        uint8_t* payload = s.payload_addresses[position];
        if (!payload)
            continue;
        const float* frame = mix + size_t { f } * s.channels;
        for (uint32_t k = 0; k < s.channels; ++k) {
            int32_t value;
            size_t quadlet;
            if (s.dual_wire) {
                value = Float32ToSwapInt24Truncated(frame[k]);
                quadlet = size_t { v / 2 } * s.block_quadlets + 2 * k + v % 2;
            } else {
                if (s.channels >= 4) {
                    // The rounding rule, exactly: floor(x * 2^23 + 0.5) clamped, NaN as 0.
                    double y = static_cast<double>(frame[k]) * 8388608.0 + 0.5;
                    y = std::isnan(y) ? 0.0 : std::fmin(std::fmax(y, -8388608.0), 8388607.0);
                    value = swapped(static_cast<int32_t>(std::floor(y)));
                } else {
                    value = Float32ToSwapInt24Truncated(frame[k]);
                }
                quadlet = size_t { v } * s.block_quadlets + k;
            }
            std::memcpy(payload + 8 + quadlet * 4, &value, 4);
        }
    }
}

}   // namespace

TEST_F(EdgeValues, ClipOutputSamplesWritesWhatFrameByFrameConversionWroteOnEveryPath)
{
    constexpr uint32_t kSlots = 13;
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        for (uint32_t channels : { 1u, 2u, 3u, 4u, 5u, 8u, 10u, 18u, 1030u }) {
            for (bool dual_wire : { false, true }) {
                const uint32_t frames_per_packet = dual_wire ? 16 : 8;
                const uint32_t block_quadlets = (dual_wire ? 2 * channels : channels) + 1;
                const uint32_t blocks = dual_wire ? frames_per_packet / 2 : frames_per_packet;
                const size_t payload_bytes = 8 + size_t { blocks } * block_quadlets * 4;
                // The engine's ring holds as many packets of frames as the send ring holds slots.
                const uint32_t kFrames = kSlots * frames_per_packet;
                std::vector<float> mix(size_t { kFrames } * channels);
                for (size_t i = 0; i < mix.size(); ++i)
                    mix[i] = kEdgeValues[(i * 7) % kEdgeCount].sample;
                std::vector<std::vector<uint32_t>> got(kSlots, std::vector<uint32_t>(payload_bytes / 4, 0xA5A5A5A5));
                std::vector<std::vector<uint32_t>> want = got;
                std::vector<uint8_t*> got_table, want_table;
                for (uint32_t p = 0; p < kSlots; ++p) {
                    // One position has held no data packet yet.
                    got_table.push_back(p == 4 ? nullptr : reinterpret_cast<uint8_t*>(got[p].data()));
                    want_table.push_back(p == 4 ? nullptr : reinterpret_cast<uint8_t*>(want[p].data()));
                }
                krel::sorn::CLIP_SEND_STREAM stream { got_table.data(), kSlots, 11, 37, kFrames, frames_per_packet,
                    block_quadlets, channels, dual_wire, true };
                krel::sorn::CLIP_SEND_STREAM reference = stream;
                reference.payload_addresses = want_table.data();
                // Odd counts from odd first frames, across packets and around the ring.
                const uint32_t calls[][2] = { { 0, 1 }, { 1, 3 }, { 4, 13 }, { 17, 77 }, { 94, 10 }, { 21, 83 } };
                for (const auto& call : calls) {
                    const uint32_t first = call[0], count = channels > 64 ? std::min(call[1], 3u) : call[1];
                    ASSERT_EQ(krel::sorn::ClipOutputSamples(mix.data(), first, count, &stream), krel::sorn::ClipOutcome::kWritten);
                    reference_clip(mix.data(), first, count, reference);
                    ASSERT_EQ(got, want) << AudioFloatPathName(path) << " channels " << channels << " dual " << dual_wire
                                         << " frames " << first << "+" << count;
                }
            }
        }
    }
}
