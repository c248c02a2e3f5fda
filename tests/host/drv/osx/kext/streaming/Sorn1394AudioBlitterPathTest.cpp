// The conversion code paths (scalar, SSE2, AVX2, AVX-512) give the same bytes, over random inputs
// with NaNs, infinities, denormals, out-of-range values and exact half steps, for every count near
// the vector widths and every misalignment, whatever rounding mode the caller runs in.

#include "Sorn1394AudioBlitter.h"
#include "AudioFloatPaths.h"
#include "Sorn1394AudioClip.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kStep = 1.0f / 8388608.0f;
constexpr uint32_t kGuard = 20;   // elements around each destination that must stay untouched
constexpr int32_t kFill = 0x5A5A5A5A;

// The rounding rule, exactly, in double precision: floor(x * 2^23 + 0.5), clamped, NaN as 0.
int32_t reference_rounded(float x)
{
    double v = static_cast<double>(x) * 8388608.0 + 0.5;
    if (std::isnan(v))
        return 0;
    v = std::fmin(std::fmax(v, -8388608.0), 8388607.0);
    return static_cast<int32_t>(std::floor(v));
}

int32_t swapped(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

float float_of_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Samples that probe every rule: random bit patterns (NaNs with payloads, infinities, denormals,
// huge values), ordinary audio, exact half steps and their neighbours, and the clamp edges.
std::vector<float> hard_floats(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> steps(-8388700, 8388700);
    std::uniform_real_distribution<float> audio(-1.5f, 1.5f);
    const float specials[] = { 0.0f, -0.0f, 1.0f, -1.0f, 1.0f - kStep, 1.0f - kStep / 2, -1.0f - kStep / 2,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::denorm_min(),
        -std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
        0.5f * kStep, -0.5f * kStep, 0.49999997f * kStep, 1e-30f, -1e-30f, 1e30f, -1e30f };
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (rng() % 5) {
        case 0:
            v[i] = float_of_bits(static_cast<uint32_t>(rng()));
            break;
        case 1:
            v[i] = audio(rng);
            break;
        case 2:   // a half step
            v[i] = (static_cast<float>(steps(rng)) + 0.5f) * kStep;
            break;
        case 3:   // just beside a half step
            v[i] = std::nextafter((static_cast<float>(steps(rng)) + 0.5f) * kStep, (rng() & 1) ? 2.0f : -2.0f);
            break;
        default:
            v[i] = specials[rng() % (sizeof specials / sizeof specials[0])];
            break;
        }
    }
    return v;
}

class ConversionPaths : public ::testing::Test {
protected:
    void TearDown() override { AudioFloatUsePath(m_saved); }

    const AudioFloatPath m_saved = AudioFloatActivePath();
    const std::vector<AudioFloatPath> m_paths = SupportedAudioFloatPaths();
};

}   // namespace

TEST_F(ConversionPaths, TheBestPathIsSupportedAndActiveAndScalarAndSSE2AlwaysRun)
{
    EXPECT_EQ(AudioFloatActivePath(), AudioFloatBestPath());
    EXPECT_TRUE(AudioFloatUsePath(AudioFloatBestPath()));
    EXPECT_TRUE(AudioFloatUsePath(AudioFloatPath::kScalar));
    EXPECT_EQ(AudioFloatActivePath(), AudioFloatPath::kScalar);
#if defined(__SSE2__)
    EXPECT_TRUE(AudioFloatUsePath(AudioFloatPath::kSSE2));
#endif
    EXPECT_EQ(m_paths.back(), AudioFloatBestPath());
}

TEST_F(ConversionPaths, FloatToSwappedInt24IsTheSameOnEveryPathForEveryCountAndAlignment)
{
    const std::vector<float> input = hard_floats(4096, 1);
    // Counts around every vector width, with an unaligned source or destination by 0..15 elements
    // (a 64-byte vector spans 16).
    std::vector<uint32_t> counts;
    for (uint32_t c = 0; c <= 70; ++c)
        counts.push_back(c);
    for (uint32_t c : { 95u, 96u, 97u, 127u, 128u, 129u, 1000u, 2049u })
        counts.push_back(c);

    alignas(64) static float src[2200];
    alignas(64) static int32_t dst[2200 + 2 * kGuard];
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        uint32_t offset = 0;
        for (uint32_t count : counts) {
            for (uint32_t shift = 0; shift < 16; ++shift) {
                const uint32_t src_shift = shift;
                const uint32_t dst_shift = (shift * 7) % 16;
                std::memcpy(src + src_shift, input.data() + offset % 2000, count * 4);
                offset += 37;
                std::fill(std::begin(dst), std::end(dst), kFill);
                Float32ToSwapInt24_In_32_X86(src + src_shift, dst + kGuard + dst_shift, count);
                for (uint32_t i = 0; i < count + 2 * kGuard && i + dst_shift < 2200 + 2 * kGuard; ++i) {
                    const bool inside = i >= kGuard && i < kGuard + count;
                    const float x = inside ? src[src_shift + i - kGuard] : 0.0f;
                    const int32_t expected = !inside ? kFill
                        : count >= 4            ? swapped(reference_rounded(x))
                                                : Float32ToSwapInt24Truncated(x);
                    ASSERT_EQ(dst[i + dst_shift], expected) << AudioFloatPathName(path) << " count " << count << " src+" << src_shift
                                                            << " dst+" << dst_shift << " at " << i << " x " << x;
                }
            }
        }
    }
}

TEST_F(ConversionPaths, FloatToSwappedInt24GetsOrdinaryAudioWithRareHardValuesRightOnEveryPath)
{
    // Ordinary audio, in range, with one hard value (NaN, infinity, a clamp edge, a value just out
    // of range) now and then: long runs of it take the vector paths' quick rule for in-range
    // blocks, and a block holding a hard value must come out as the full rule gives it, wherever
    // in the block the value lies and however many blocks lie between.
    const std::vector<float> hard = hard_floats(512, 7);
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> audio(-0.999f, 0.999f);
    struct Case {
        uint32_t count;
        uint32_t hard_every;   // 0: none
    };
    const Case cases[] = { { 4096, 0 }, { 4096, 1 }, { 4099, 61 }, { 4096, 64 }, { 4096, 997 }, { 1030, 129 } };
    for (const Case& c : cases) {
        std::vector<float> input(c.count + 3);
        for (float& x : input)
            x = audio(rng);
        for (uint32_t i = 0; c.hard_every != 0 && i < c.count; i += c.hard_every)
            input[i + rng() % 3] = hard[rng() % hard.size()];
        for (uint32_t shift : { 0u, 1u, 3u }) {
            std::vector<int32_t> expected(c.count);
            for (uint32_t i = 0; i < c.count; ++i)
                expected[i] = swapped(reference_rounded(input[shift + i]));
            for (AudioFloatPath path : m_paths) {
                ASSERT_TRUE(AudioFloatUsePath(path));
                std::vector<int32_t> out(c.count + 3, kFill);
                Float32ToSwapInt24_In_32_X86(input.data() + shift, out.data() + (3 - shift), c.count);
                ASSERT_EQ(std::vector<int32_t>(out.begin() + (3 - shift), out.begin() + (3 - shift) + c.count), expected)
                    << AudioFloatPathName(path) << " count " << c.count << " hard every " << c.hard_every << " shift " << shift;
            }
        }
    }
}

TEST_F(ConversionPaths, FloatToSwappedInt24IgnoresTheCallersRoundingModeOnEveryPath)
{
    const std::vector<float> input = hard_floats(1031, 2);
    std::vector<int32_t> expected(input.size());
    for (size_t i = 0; i < input.size(); ++i)
        expected[i] = swapped(reference_rounded(input[i]));
    const int saved = std::fegetround();
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        for (int mode : { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO }) {
            ASSERT_EQ(std::fesetround(mode), 0);
            std::vector<int32_t> out(input.size());
            Float32ToSwapInt24_In_32_X86(input.data(), out.data(), static_cast<uint32_t>(input.size()));
            EXPECT_EQ(std::fegetround(), mode);
            std::fesetround(saved);
            ASSERT_EQ(out, expected) << AudioFloatPathName(path) << " mode " << mode;
        }
    }
}

TEST_F(ConversionPaths, ConverterGivesTheFunctionsBytes)
{
    // clipOutputSamples converts frame by frame through one converter: every frame width, on every
    // path, gives what separate calls of the function give.
    const std::vector<float> input = hard_floats(64 * 40, 3);
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        for (uint32_t channels = 1; channels <= 40; ++channels) {
            std::vector<int32_t> by_function(size_t { channels } * 64), by_converter(by_function.size());
            for (uint32_t f = 0; f < 64; ++f)
                Float32ToSwapInt24_In_32_X86(&input[f * channels], &by_function[f * channels], channels);
            {
                const SwapInt24Converter converter;
                for (uint32_t f = 0; f < 64; ++f)
                    converter.convert(&input[f * channels], &by_converter[f * channels], channels);
            }
            ASSERT_EQ(by_converter, by_function) << AudioFloatPathName(path) << " channels " << channels;
        }
    }
}

TEST_F(ConversionPaths, Int32ToFloatIsTheSameOnEveryPathInEveryRoundingMode)
{
    // Full-range integers (not only 24-bit samples) round to float by the caller's mode: every path
    // must round alike.
    std::mt19937 rng(4);
    std::vector<int32_t> input(4096);
    for (int32_t& v : input)
        v = static_cast<int32_t>(rng());
    input[0] = std::numeric_limits<int32_t>::min();
    input[1] = std::numeric_limits<int32_t>::max();
    input[2] = 0;
    input[3] = -1;

    alignas(64) static int32_t src[2200];
    alignas(64) static float dst[2200 + 2 * kGuard];
    const int saved = std::fegetround();
    for (int mode : { FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO }) {
        for (AudioFloatPath path : m_paths) {
            ASSERT_TRUE(AudioFloatUsePath(path));
            for (uint32_t count : { 0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 65u, 100u, 2048u }) {
                for (uint32_t shift = 0; shift < 16; ++shift) {
                    const uint32_t dst_shift = (shift * 5) % 16;
                    std::memcpy(src + shift, input.data() + shift * 101, count * 4);
                    std::fill(std::begin(dst), std::end(dst), 42.0f);
                    ASSERT_EQ(std::fesetround(mode), 0);
                    NativeInt32ToFloat32_X86(src + shift, dst + kGuard + dst_shift, count);
                    std::vector<float> expected(count);
                    for (uint32_t i = 0; i < count; ++i)
                        expected[i] = static_cast<float>(src[shift + i]) * (1.0f / 2147483648.0f);
                    std::fesetround(saved);
                    for (uint32_t i = 0; i < count + 2 * kGuard; ++i) {
                        const bool inside = i >= kGuard && i < kGuard + count;
                        const float want = inside ? expected[i - kGuard] : 42.0f;
                        ASSERT_EQ(std::memcmp(&dst[i + dst_shift], &want, 4), 0)
                            << AudioFloatPathName(path) << " mode " << mode << " count " << count << " at " << i;
                    }
                }
            }
        }
    }
}

TEST_F(ConversionPaths, ClipOutputSamplesWritesTheSameBytesOnEveryPath)
{
    // Every path writes the same samples and leaves every other byte of the packets (CIP header,
    // MIDI and spare quadlets) as it was: widths on either side of the vector widths, packets of
    // 8, 16 and 32 blocks with one, three and seventeen spare quadlets, calls that start and end
    // inside a packet and calls long enough to take several chunks of converted frames. One
    // position has no payload and is skipped. A mix buffer that is not float aligned takes the truncating rule at every width.
    struct Case {
        uint32_t blocks;
        uint32_t spare;
        uint32_t first_frame;
        uint32_t frames;
        uint32_t mix_shift_bytes;
    };
    const Case cases[] = { { 8, 1, 0, 96, 0 }, { 8, 1, 3, 90, 0 }, { 16, 3, 5, 200, 0 }, { 32, 1, 0, 256, 0 },
        { 32, 17, 7, 249, 0 }, { 8, 17, 1, 95, 0 }, { 8, 1, 3, 90, 2 } };
    constexpr uint32_t kBufferFrames = 256;
    const std::vector<float> samples = hard_floats(kBufferFrames * 40, 5);
    std::vector<uint8_t> bytes(samples.size() * 4 + 4);
    for (const Case& c : cases) {
        std::memcpy(bytes.data() + c.mix_shift_bytes, samples.data(), samples.size() * 4);
        // The hook takes its frames at whatever address the engine gives.
        const auto* mix = reinterpret_cast<const float*>(bytes.data() + c.mix_shift_bytes);
        for (uint32_t channels : { 1u, 2u, 3u, 4u, 5u, 8u, 9u, 16u, 17u, 18u, 19u, 33u, 40u }) {
            for (bool dual_wire : { false, true }) {
                const uint32_t slots = kBufferFrames / c.blocks + 1;
                std::vector<std::vector<uint8_t>> reference;
                for (AudioFloatPath path : m_paths) {
                    ASSERT_TRUE(AudioFloatUsePath(path));
                    const uint32_t block_quadlets = (dual_wire ? 2 * channels : channels) + c.spare;
                    std::vector<std::vector<uint8_t>> payloads(slots, std::vector<uint8_t>(8 + c.blocks * block_quadlets * 4, 0xA5));
                    std::vector<uint8_t*> table;
                    for (auto& p : payloads)
                        table.push_back(p.data());
                    table[6] = nullptr;
                    const krel::sorn::CLIP_SEND_STREAM stream { table.data(), slots, 3, 5, kBufferFrames,
                        dual_wire ? 2 * c.blocks : c.blocks, block_quadlets, channels, dual_wire, true };
                    krel::sorn::ClipOutputSamples(mix, c.first_frame, c.frames, &stream);
                    if (reference.empty())
                        reference = payloads;
                    else
                        ASSERT_EQ(payloads, reference) << AudioFloatPathName(path) << " channels " << channels << " dual " << dual_wire
                                                       << " blocks " << c.blocks << " spare " << c.spare << " first " << c.first_frame
                                                       << " shift " << c.mix_shift_bytes;
                }
            }
        }
    }
}

#if defined(__x86_64__)

namespace {

// The state components in use (XGETBV with ECX 1), where the processor reports them.
bool read_state_in_use(uint64_t& components)
{
    uint32_t eax, ebx, ecx, edx;
    __asm__ volatile("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(0xD), "c"(1));
    if (!(eax & 4))
        return false;
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    components = (uint64_t { high } << 32) | low;
    return true;
}

// The upper halves of YMM0-15 and of ZMM0-15.
constexpr uint64_t kUpperHalves = (1u << 2) | (1u << 6);

}   // namespace

TEST_F(ConversionPaths, EveryPathLeavesTheUpperHalvesOfTheVectorRegistersUnused)
{
    // The engine's own code is SSE code: upper halves left in use would slow every SSE
    // instruction after a conversion or the clip hook until something cleared them.
    uint64_t components = 0;
    if (!read_state_in_use(components))
        GTEST_SKIP() << "the processor does not report the state components in use";
    constexpr uint32_t kFrames = 64;
    const std::vector<float> floats = hard_floats(kFrames * 18, 9);
    std::vector<int32_t> ints(floats.size());
    std::vector<float> back(floats.size());
    for (AudioFloatPath path : m_paths) {
        ASSERT_TRUE(AudioFloatUsePath(path));
        Float32ToSwapInt24_In_32_X86(floats.data(), ints.data(), static_cast<uint32_t>(floats.size()));
        ASSERT_TRUE(read_state_in_use(components));
        EXPECT_EQ(components & kUpperHalves, 0u) << AudioFloatPathName(path) << " float to 24-bit";
        NativeInt32ToFloat32_X86(ints.data(), back.data(), static_cast<uint32_t>(ints.size()));
        ASSERT_TRUE(read_state_in_use(components));
        EXPECT_EQ(components & kUpperHalves, 0u) << AudioFloatPathName(path) << " 32-bit to float";
        // Packets of 16 samples (placed from registers) and of 144 (placed vector by vector).
        for (uint32_t channels : { 2u, 18u }) {
            const uint32_t block_quadlets = channels + 1, blocks = 8, slots = kFrames / blocks;
            std::vector<std::vector<uint8_t>> payloads(slots, std::vector<uint8_t>(8 + blocks * block_quadlets * 4));
            std::vector<uint8_t*> table;
            for (auto& p : payloads)
                table.push_back(p.data());
            const krel::sorn::CLIP_SEND_STREAM stream { table.data(), slots, 0, 0, kFrames, blocks, block_quadlets, channels,
                false, true };
            krel::sorn::ClipOutputSamples(floats.data(), 0, kFrames, &stream);
            ASSERT_TRUE(read_state_in_use(components));
            EXPECT_EQ(components & kUpperHalves, 0u) << AudioFloatPathName(path) << " clip hook, " << channels << " channels";
        }
    }
}

#endif
