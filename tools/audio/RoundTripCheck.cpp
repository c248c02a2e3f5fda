/*
 * Compares a played file with a recording. SoundStart reads the played file up to its first
 * kAlignFrames non-silent frames, and FindPattern scans the recording with a ring buffer for the
 * first place those frames occur. CheckRoundTrip then reopens both files, skips the recording to
 * the implied start and counts differing samples block by block. Both readers are consumed by the
 * alignment pass, which is why they are opened again for the comparison. RoundTripSummary turns
 * the resulting RoundTripCheck into one line, choosing among not found, mismatches, level lost to
 * clipping or NaN, rounded 24-bit narrowing and bit-exact.
 */
#include "RoundTripCheck.h"

#include "WavReader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace zelkfw_audio {

namespace {

constexpr uint64_t kBlockFrames = 4096;
// Frames (from the first that is not silence) that must all match where the file is placed: one
// frame of a quiet signal can occur by chance, this many in a row do not.
constexpr uint64_t kAlignFrames = 64;

bool Silent(const int32_t* frame, uint32_t channels)
{
    return std::all_of(frame, frame + channels, [](int32_t sample) { return sample == 0; });
}

std::string ReadError(const WavReader& reader, const std::string& path, const char* what)
{
    return reader.error().empty() ? path + " " + what : reader.error();
}

// The played file's first frames that are not silence: where they start (*first) and up to
// kAlignFrames of them (*pattern, frames * channels samples). *pattern is empty for silence.
std::string SoundStart(WavReader& played, uint64_t* first, std::vector<int32_t>* pattern)
{
    const uint32_t channels = played.channels();
    std::vector<int32_t> block(kBlockFrames * channels);
    uint64_t frame = 0;
    pattern->clear();
    // Stops once the pattern holds kAlignFrames frames or the file runs out. A file with fewer
    // frames after its first sound yields a shorter pattern; a silent file leaves the pattern
    // empty and *first untouched.
    for (uint64_t count; pattern->size() < kAlignFrames * channels && (count = played.read(block.data(), kBlockFrames)) > 0;) {
        for (uint64_t f = 0; f < count && pattern->size() < kAlignFrames * channels; ++f, ++frame) {
            const int32_t* samples = &block[f * channels];
            // Silence is skipped only before the first sound; silent frames after it belong to the
            // pattern.
            if (pattern->empty() && Silent(samples, channels))
                continue;
            if (pattern->empty())
                *first = frame;
            pattern->insert(pattern->end(), samples, samples + channels);
        }
    }
    if (!played.error().empty())
        return played.error();
    return {};
}

// The first frame of `recorded` at or after `earliest` where `pattern` begins; false when none.
bool FindPattern(WavReader& recorded, const std::vector<int32_t>& pattern, uint64_t earliest, uint64_t* at)
{
    const uint32_t channels = recorded.channels();
    const uint64_t length = pattern.size() / channels;
    // The last `length` frames read, as a ring; `seen` frames read in all.
    std::vector<int32_t> window(pattern.size());
    std::vector<int32_t> block(kBlockFrames * channels);
    uint64_t seen = 0;
    for (uint64_t count; (count = recorded.read(block.data(), kBlockFrames)) > 0;) {
        for (uint64_t f = 0; f < count; ++f, ++seen) {
            // Frame `seen` lands in ring slot seen % length, so the last `length` frames are
            // always held without any shifting.
            std::copy_n(&block[f * channels], channels, &window[(seen % length) * channels]);
            // A match is tried only once a full window is held and it begins no earlier than
            // `earliest`. Since the file's sound starts at frame `earliest` of the file, an
            // earlier match would place the file's frame 0 before the recording's start.
            if (seen + 1 < length || seen + 1 - length < earliest)
                continue;
            const uint64_t begin = seen + 1 - length;
            bool match = true;
            for (uint64_t k = 0; k < length && match; ++k)
                match = std::equal(&pattern[k * channels], &pattern[(k + 1) * channels],
                                   &window[((begin + k) % length) * channels]);
            if (match) {
                *at = begin;
                return true;
            }
        }
    }
    return false;
}

} // namespace

std::string HasSound(const std::string& path, bool* sound)
{
    std::string error;
    std::vector<std::string> warnings;
    std::unique_ptr<WavReader> file = WavReader::open(path, &error, &warnings);
    if (!file)
        return error;
    uint64_t first = 0;
    std::vector<int32_t> pattern;
    if (std::string read = SoundStart(*file, &first, &pattern); !read.empty())
        return read;
    *sound = !pattern.empty();
    return {};
}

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

    // Where the file lies in the recording: placed by its first sound.
    uint64_t sound = 0;
    std::vector<int32_t> pattern;
    if (std::string read = SoundStart(*played, &sound, &pattern); !read.empty())
        return read;
    if (pattern.empty())
        return played_path + " is silence from start to end: its round trip cannot be told from no audio at all";
    uint64_t found_at = 0;
    check->found = FindPattern(*recorded, pattern, sound, &found_at);
    if (!recorded->error().empty())
        return recorded->error();
    if (!check->found)
        return {};
    // found_at is at least `sound` because of the search's lower bound, so this cannot wrap. For
    // example, sound at frame 500 found at 2700 puts the file's frame 0 at recording frame 2200.
    check->start = found_at - sound;

    // The whole file against the recording from there.
    played = WavReader::open(played_path, &error, &warnings);
    recorded = WavReader::open(recorded_path, &error, &warnings);
    if (!played || !recorded)
        return error;
    std::vector<int32_t> want(kBlockFrames * channels);
    std::vector<int32_t> got(kBlockFrames * channels);
    // Skips in blocks of at most kBlockFrames; a recording shorter than `start` is an error.
    for (uint64_t skip = check->start; skip > 0;) {
        const uint64_t count = recorded->read(got.data(), std::min(skip, kBlockFrames));
        if (count == 0)
            return ReadError(*recorded, recorded_path, "ended early");
        skip -= count;
    }
    // Counted in samples, like compared and mismatches.
    const uint64_t total = played->frames() * channels;
    for (uint64_t count; check->compared < total && (count = played->read(want.data(), kBlockFrames)) > 0;) {
        // A recording that ends first returns fewer frames; the samples it lacks are counted as
        // mismatches below.
        const uint64_t have = recorded->read(got.data(), count);
        for (uint64_t i = 0; i < have * channels; ++i)
            check->mismatches += want[i] != got[i];
        check->compared += count * channels;
        check->mismatches += (count - have) * channels; // what the recording does not reach
    }
    if (!played->error().empty())
        return played->error();
    if (!recorded->error().empty())
        return recorded->error();
    // If the played file gave fewer frames than it declared, its unread samples also count as
    // mismatches, and compared becomes the declared total.
    check->mismatches += total - std::min(total, check->compared); // the file read short
    check->compared = total;
    check->floating = played->floating();
    check->narrowing = played->narrowing();
    return {};
}

std::string RoundTripSummary(const RoundTripCheck& check, const std::string& played, const std::string& recorded,
                             uint32_t rate)
{
    if (!check.found)
        return "round trip: " + recorded + " does not hold the start of " + played;
    const std::string from = std::to_string(check.start);
    // The outcomes are tested in order: not found, then differing samples, then lost level, and
    // only then whether the 24-bit narrowing was exact.
    if (!check.exact())
        return "round trip: " + std::to_string(check.mismatches) + " of " + std::to_string(check.compared)
            + " samples differ, from frame " + from + " of " + recorded;
    const std::string samples = std::to_string(check.compared);
    if (!check.holds_file())
        return "round trip: " + recorded + " holds what was played of " + played + ", " + samples
            + " samples from frame " + from + ", but not the file as it is: " + LevelLosses(check.narrowing, played);
    char when[64];
    std::snprintf(when, sizeof when, " from frame %s (%.1f ms after the start)", from.c_str(),
                  1000.0 * double(check.start) / double(rate));
    const std::string place = samples + " samples, " + recorded + when;
    // inexact is 0 only when no sample needed its low bits dropped or was rounded.
    if (check.narrowing.inexact == 0)
        return "round trip: bit-exact, " + place;
    return "round trip: exact to 24 bits, " + place + ": "
        + (check.floating ? "float samples are carried rounded to 24 bits"
                          : "the low 8 bits of 32-bit samples are not carried");
}

} // namespace zelkfw_audio
