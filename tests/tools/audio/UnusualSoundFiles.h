#pragma once
// Sound files no writer of the package makes, for tests: a FLAC file whose stream header gives
// no length, as a streaming encoder leaves it, and an RF64 file of any size, made sparse so that
// a take of many gigabytes costs no disk.

#include <cstdint>
#include <string>

#include "Wav.h"

namespace testing_support {

// Writes `audio` as 16-bit FLAC at `path` with its stream header's total length (and checksum)
// zeroed: "unknown". Empty on success, else why not.
std::string WriteFlacWithoutLength(const std::string& path, const zelkfw_audio::WavAudio& audio);

// Writes an RF64 header for `data_bytes` bytes of 16-bit stereo audio at 48 kHz at `path`, and
// makes the file that long without writing the audio (a hole, read as silence). Empty on
// success, else why not.
std::string WriteSparseRf64(const std::string& path, uint64_t data_bytes);

} // namespace testing_support
