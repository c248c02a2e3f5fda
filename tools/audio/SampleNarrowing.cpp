/*
 * Narrows samples to 24-bit values while counting in a SampleNarrowing what changed; LevelLosses
 * puts the clipped and NaN counts into a sentence. Integer samples keep their top 24 bits, and
 * float samples are scaled by 2^23, rounded and clipped.
 */
#include "SampleNarrowing.h"

#include <algorithm>
#include <cmath>

namespace zelkfw_audio {

namespace {

constexpr double kFullScale = 8388608.0; // 2^23: +-1.0 in 24-bit steps
constexpr int32_t kHighest = 8388607;
constexpr int32_t kLowest = -8388608;

} // namespace

std::string LevelLosses(const SampleNarrowing& narrowing, const std::string& path)
{
    // Chooses the singular or plural wording from the count, so 1 gives "1 sample of F lies ..."
    // and 3 gives "3 samples of F lie ...".
    auto count = [&path](uint64_t n, const char* one, const char* more) {
        return std::to_string(n) + (n == 1 ? " sample of " : " samples of ") + path + " " + (n == 1 ? one : more);
    };
    std::string text;
    if (narrowing.clipped)
        text = count(narrowing.clipped, "lies beyond full scale (+-1.0) and was played clipped to it",
                     "lie beyond full scale (+-1.0) and were played clipped to it");
    if (narrowing.not_numbers)
        text += (text.empty() ? "" : "; ")
            + count(narrowing.not_numbers, "is not a number (NaN) and was played as silence",
                    "are not numbers (NaN) and were played as silence");
    return text;
}

int32_t IntegerTo24(int32_t left_aligned, SampleNarrowing* narrowing)
{
    // Any set bit among the low 8 means the value lies between 24-bit steps: 0x00000180 becomes 1
    // and is counted as inexact.
    if (left_aligned & 0xFF)
        ++narrowing->inexact;
    return left_aligned >> 8;
}

int32_t FloatTo24(double value, SampleNarrowing* narrowing)
{
    if (std::isnan(value)) {
        ++narrowing->not_numbers;
        return 0;
    }
    // Exactly ±1.0 is not clipped here: -1.0 scales to -8388608 exactly, while +1.0 scales to
    // 8388608, is lowered to 8388607 below and counted as inexact.
    if (value > 1.0 || value < -1.0) {
        ++narrowing->clipped;
        return value > 0 ? kHighest : kLowest;
    }
    const double scaled = value * kFullScale;
    // +1.0 itself is full scale, one step above the highest 24-bit value: rounded, not clipped.
    const double nearest = std::min(std::nearbyint(scaled), double(kHighest));
    if (nearest != scaled)
        ++narrowing->inexact;
    return int32_t(nearest);
}

} // namespace zelkfw_audio
