#pragma once
// Whether a recording holds a played file sample for sample: the check after a loop through a
// loopback mixer. The two are aligned on the file's first frames that are not silence (silence
// before them is found anywhere, so it cannot place the file): the recording's first place
// where those frames occur, no earlier than the file's silence could have started. From there
// the whole file is compared, its leading silence included. Both files are read a block at a
// time.

#include <cstdint>
#include <string>

namespace zelkfw_audio {

struct RoundTripCheck {
    bool found = false;        // the file's first frames that are not silence occur in the recording
    uint64_t start = 0;        // the recording's frame where the file's first frame lies
    uint64_t compared = 0;     // samples compared from there (the played file's)
    uint64_t mismatches = 0;   // of those, samples that differ (missing ones included)

    bool exact() const { return found && mismatches == 0; }
};

// Empty on success (whatever the outcome in *check), else why the files could not be compared.
// A played file that is silence from start to end cannot be checked: that is an error too.
std::string CheckRoundTrip(const std::string& played, const std::string& recorded, RoundTripCheck* check);

// Whether `path` holds a frame that is not silence: *sound says so. Empty on success, else why
// the file could not be read.
std::string HasSound(const std::string& path, bool* sound);

} // namespace zelkfw_audio
