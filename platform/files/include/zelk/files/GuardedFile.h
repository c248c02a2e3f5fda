#pragma once
// The one reader of every file a program reads. Whatever stands at the path is looked at before
// it is opened, and what was opened is looked at again:
// - only a regular file, after following links, is read: a folder, a FIFO, a socket or a device
//   is refused without being opened (a FIFO could block, a device could act or never end); a
//   link to nothing is a file not made yet, absent as nothing at the path is;
// - the file is opened non-blocking, so that one swapped for a FIFO in between cannot hold the
//   program either;
// - no more than a cap for the kind of file is read, however the file grows while it is read.
// A refusal says why in words that follow "<path> refused (...)".
//
// Threads: any.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::files {

// Caps by kind of file, in bytes.
constexpr size_t kSettingsMaxBytes = 16 * 1024 * 1024;  // settings and defaults
constexpr size_t kSetupMaxBytes = 4 * 1024 * 1024;      // the MIDI setup
constexpr size_t kDescriptionMaxBytes = 256 * 1024;     // a bundle's description, a package record
constexpr size_t kImageMaxBytes = 8 * 1024 * 1024;      // a picture the panel shows
constexpr size_t kFirmwareMaxBytes = 64 * 1024 * 1024;  // a firmware image
constexpr size_t kSystemFactMaxBytes = 64 * 1024;       // a /proc or /sys fact
constexpr size_t kMountTableMaxBytes = 4 * 1024 * 1024; // /proc/self/mountinfo
// A sound file is streamed, never held whole: a take of any length plays, so it has no cap.
constexpr uint64_t kSoundMaxBytes = UINT64_MAX;

enum class Outcome {
    absent,  // nothing stands at the path, or a link to nothing
    read,    // the file was read (or opened)
    refused, // something stands there that is not taken; `error` says why
};

struct Contents {
    Outcome outcome = Outcome::absent;
    std::string bytes; // the whole file when read
    std::string error; // why it was refused
};

// Reads the regular file at `path` whole, at most `max_bytes`.
Contents read_file(const std::string& path, size_t max_bytes);

// A /proc or /sys fact: what comes before the first `end` in the file at `path` (the whole of it
// without one); empty when it cannot be read.
std::string read_fact(const std::string& path, char end = '\n');

// For a library that reads the file itself (a sound-file library, a decoder): the checked file,
// opened for reading, its descriptor back in blocking mode at offset 0. The caller owns `fd`.
struct Opened {
    Outcome outcome = Outcome::absent;
    int fd = -1;
    uint64_t size = 0;
    std::string error;
};
Opened open_file(const std::string& path, uint64_t max_bytes);

// True when anything stands at the path: a file, a folder, a FIFO, a device or a dangling link.
bool something_at(const std::string& path);

// "<path> refused (<error>)": how each program names a refused file, once.
std::string refusal(const std::string& path, const std::string& error);

} // namespace zelk::files
