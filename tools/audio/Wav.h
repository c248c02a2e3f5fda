#pragma once
// Whole sound files in memory, for tests and small tools: read any file WavReader reads, write a
// WAV file of 16-, 24- or 32-bit integer PCM. Samples are 24-bit values
// (-8,388,608 .. 8,388,607), interleaved. zelkfw-audio itself streams (WavReader, WavWriter).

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
