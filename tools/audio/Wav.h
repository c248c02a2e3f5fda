#pragma once
// WAV files for zelkfw-audio: 16-, 24- and 32-bit integer PCM in (plain or extensible format),
// 24-bit PCM out. Samples are kept as 24-bit values (-8,388,608 .. 8,388,607), interleaved: the
// resolution of the driver's streams. 16-bit samples are widened exactly; 32-bit samples keep
// their top 24 bits.

#include <cstdint>
#include <string>
#include <vector>

namespace zelkfw_audio {

struct WavAudio {
    uint32_t rate = 0;
    uint32_t channels = 0;
    std::vector<int32_t> samples; // frames * channels, 24-bit values

    uint64_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Empty on success, else a description of what is wrong with the file.
std::string ReadWav(const std::string& path, WavAudio* audio);
// `bits` 16, 24 or 32: 16 keeps the top 16 bits of each sample, 32 puts the sample in the top 24.
std::string WriteWav(const std::string& path, const WavAudio& audio, uint32_t bits = 24);

} // namespace zelkfw_audio
