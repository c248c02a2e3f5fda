#pragma once
// How a file's samples become the driver's 24-bit values (-8,388,608 .. 8,388,607), and a count
// of what that changed. Integer samples come left-aligned in 32 bits (as libsndfile hands them
// out) and keep their top 24 bits: exact up to 24-bit files, the low 8 bits of 32-bit samples
// dropped. Float samples are taken at their level, full scale +-1.0: rounded to the nearest
// 24-bit value, values beyond full scale clipped to it, and what is not a number played as
// silence. Nothing is scaled by the file's own peak.

#include <cstdint>
#include <string>

namespace zelkfw_audio {

struct SampleNarrowing {
    uint64_t inexact = 0;     // samples between two 24-bit values (low bits dropped, or rounded)
    uint64_t clipped = 0;     // float samples beyond full scale, played at full scale
    uint64_t not_numbers = 0; // float samples that are not a number (NaN), played as silence

    // Whether each sample was played as the file holds it, 24 bits or not.
    bool level_kept() const { return clipped == 0 && not_numbers == 0; }
};

// What of `path` was not played at its level, as a sentence ("1 sample of F lies beyond full
// scale ..."); empty when nothing.
std::string LevelLosses(const SampleNarrowing& narrowing, const std::string& path);

// A sample left-aligned in 32 bits as a 24-bit value.
int32_t IntegerTo24(int32_t left_aligned, SampleNarrowing* narrowing);
// A float sample (full scale +-1.0) as a 24-bit value.
int32_t FloatTo24(double value, SampleNarrowing* narrowing);

} // namespace zelkfw_audio
