#pragma once
// What a recording holds of a played two-channel file, and the gaps a client reported.

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "Wav.h"

namespace testing_support {

// How often `what` stands in `text`.
inline size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// For each recorded frame that is a frame of the file, its number in the file, in the order
// recorded.
inline std::vector<uint64_t> FileFramesIn(const zelkfw_audio::WavAudio& played, const zelkfw_audio::WavAudio& recorded)
{
    std::map<std::pair<int32_t, int32_t>, uint64_t> index;
    for (uint64_t f = 0; f < played.frames(); ++f)
        index[{ played.samples[2 * f], played.samples[2 * f + 1] }] = f;
    std::vector<uint64_t> frames;
    for (uint64_t f = 0; f < recorded.frames(); ++f) {
        auto it = index.find({ recorded.samples[2 * f], recorded.samples[2 * f + 1] });
        if (it != index.end())
            frames.push_back(it->second);
    }
    return frames;
}

// The frames a client reported lost ("N frames of output lost", "N frames of input lost"), and
// how many such reports it made.
inline uint64_t ReportedLostFrames(const std::string& err, size_t* reports)
{
    static const std::regex line("([0-9]+) frames of (output|input) lost");
    uint64_t frames = 0;
    *reports = 0;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
        frames += std::stoull((*it)[1]);
        ++*reports;
    }
    return frames;
}

} // namespace testing_support
