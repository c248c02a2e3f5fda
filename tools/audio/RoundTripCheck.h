#pragma once
// Whether a recording holds a played file sample for sample: the check after a loop through a
// loopback mixer. The file starts at the first recorded frame equal to its first frame on every
// channel (so that frame should not be silence); from there every sample must match. Both files
// are read a block at a time.

#include <cstdint>
#include <string>

namespace zelkfw_audio {

struct RoundTripCheck {
    bool found = false;        // the played file's first frame occurs in the recording
    uint64_t start = 0;        // the recording's frame where it does
    uint64_t compared = 0;     // samples compared from there (the played file's, or fewer)
    uint64_t mismatches = 0;   // of those, samples that differ (missing ones included)

    bool exact() const { return found && mismatches == 0; }
};

// Empty on success (whatever the outcome in *check), else why the files could not be compared.
std::string CheckRoundTrip(const std::string& played, const std::string& recorded, RoundTripCheck* check);

} // namespace zelkfw_audio
