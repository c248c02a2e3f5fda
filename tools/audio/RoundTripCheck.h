#pragma once
// Whether a recording holds a played file sample for sample: the check after a loop through a
// loopback mixer. What is compared is what the driver's streams carry: the file's samples as
// 24-bit values, as WavReader reads them for playing (the low 8 bits of 32-bit samples dropped,
// float samples rounded to 24 bits and clipped beyond full scale); the check also says what
// that narrowing changed, so that a recording of a clipped file is not called exact.
// The two are aligned on the file's first frames that are not silence (silence before them is
// found anywhere, so it cannot place the file): the recording's first place where those frames
// occur, no earlier than the file's silence could have started. From there the whole file is
// compared, its leading silence included. Both files are read a block at a time.

#include <cstdint>
#include <string>

#include "SampleNarrowing.h"

namespace zelkfw_audio {

struct RoundTripCheck {
    bool found = false;        // the file's first frames that are not silence occur in the recording
    uint64_t start = 0;        // the recording's frame where the file's first frame lies
    uint64_t compared = 0;     // samples compared from there (the played file's)
    uint64_t mismatches = 0;   // of those, samples that differ (missing ones included)
    bool floating = false;     // the played file holds float samples
    SampleNarrowing narrowing; // what turning the whole played file into 24-bit values changed

    // The recording holds what was played.
    bool exact() const { return found && mismatches == 0; }
    // ... and what was played is what the file holds, to 24 bits.
    bool holds_file() const { return exact() && narrowing.level_kept(); }
};

// Empty on success (whatever the outcome in *check), else why the files could not be compared.
// A played file that is silence from start to end cannot be checked: that is an error too.
std::string CheckRoundTrip(const std::string& played, const std::string& recorded, RoundTripCheck* check);

// The check's outcome in one line for the user: "round trip: bit-exact, ..." only when every
// sample of `played` came back as the file holds it; else what held and what did not. `rate`
// is the recording's, for the start's time.
std::string RoundTripSummary(const RoundTripCheck& check, const std::string& played, const std::string& recorded,
                             uint32_t rate);

// Whether `path` holds a frame that is not silence: *sound says so. Empty on success, else why
// the file could not be read.
std::string HasSound(const std::string& path, bool* sound);

} // namespace zelkfw_audio
