#include "RoundTripCheck.h"

#include "WavReader.h"

#include <memory>
#include <vector>

namespace zelkfw_audio {

namespace {

constexpr uint64_t kBlockFrames = 4096;

} // namespace

std::string CheckRoundTrip(const std::string& played_path, const std::string& recorded_path, RoundTripCheck* check)
{
    *check = RoundTripCheck {};
    std::string error;
    std::vector<std::string> warnings;
    std::unique_ptr<WavReader> played = WavReader::open(played_path, &error, &warnings);
    if (!played)
        return error;
    std::unique_ptr<WavReader> recorded = WavReader::open(recorded_path, &error, &warnings);
    if (!recorded)
        return error;
    const uint32_t channels = played->channels();
    if (recorded->channels() != channels)
        return recorded_path + " has " + std::to_string(recorded->channels()) + " channels, " + played_path + " "
            + std::to_string(channels);

    std::vector<int32_t> first(channels);
    if (played->read(first.data(), 1) != 1)
        return played->error().empty() ? played_path + " holds no audio" : played->error();
    std::vector<int32_t> want(kBlockFrames * channels);
    std::vector<int32_t> got(kBlockFrames * channels);
    // The played frames still to compare: want[want_at ..) of want_count, then the file's rest.
    uint64_t want_at = 0, want_count = 0;
    const uint64_t total = played->frames() * channels;
    uint64_t frame = 0;
    for (uint64_t count; check->compared < total && (count = recorded->read(got.data(), kBlockFrames)) > 0;) {
        for (uint64_t f = 0; f < count && check->compared < total; ++f, ++frame) {
            const int32_t* sample = &got[f * channels];
            if (!check->found) {
                bool match = true;
                for (uint32_t k = 0; k < channels && match; ++k)
                    match = sample[k] == first[k];
                if (match) {
                    check->found = true;
                    check->start = frame;
                    check->compared = channels;
                }
                continue;
            }
            if (want_at == want_count) {
                want_count = played->read(want.data(), kBlockFrames);
                want_at = 0;
                if (want_count == 0)
                    return played->error().empty() ? played_path + " ended early" : played->error();
            }
            for (uint32_t k = 0; k < channels; ++k)
                check->mismatches += sample[k] != want[want_at * channels + k];
            ++want_at;
            check->compared += channels;
        }
    }
    if (!recorded->error().empty())
        return recorded->error();
    if (check->found)
        check->mismatches += total - check->compared; // what the recording does not reach
    return {};
}

} // namespace zelkfw_audio
