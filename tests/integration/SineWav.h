#pragma once
// The test signal the audio programs are given to play.

#include "Wav.h"

#include <cmath>
#include <cstdint>

// A stereo sine of `frames` frames at `rate`, starting at 0: its first frame is silence.
inline zelkfw_audio::WavAudio SineFromZero(uint32_t rate, uint32_t frames)
{
    zelkfw_audio::WavAudio audio;
    audio.rate = rate;
    audio.channels = 2;
    for (uint32_t f = 0; f < frames; ++f) {
        const int32_t sample = int32_t(std::lround(2000000.0 * std::sin(f * 0.07)));
        audio.samples.push_back(sample);
        audio.samples.push_back(sample / 2);
    }
    return audio;
}
