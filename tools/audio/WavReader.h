#pragma once
// Reads a sound file for playing, a block at a time (libsndfile): WAV and the other formats it
// knows, integer PCM of 8 to 32 bits or float. Samples come out as 24-bit values
// (-8,388,608 .. 8,388,607), interleaved: the resolution of the driver's streams. 8- and 16-bit
// samples are widened exactly, 32-bit samples keep their top 24 bits; float samples are read at
// their level (full scale +-1.0), rounded to 24 bits and clipped beyond full scale
// (SampleNarrowing, which narrowing() counts).
//
// Only regular files are read: a directory, a FIFO or a device is refused before it is opened,
// so that nothing waits on a writer or reads without end. A file is read for the length its
// header gives (a WAV file's data chunk), or to its end when it holds less; one whose header
// gives no length (a FLAC file from a streaming encoder) is counted through once when opened,
// and frames() is what it holds. There is no size cap: the
// file is streamed, never held whole.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SampleNarrowing.h"

struct sf_private_tag;

namespace zelkfw_audio {

class WavReader {
public:
    // Opens `path`. Null with *error set when it cannot be played; `warnings` receives what is
    // wrong with a file that still plays (cut short, or declaring more audio than it holds).
    static std::unique_ptr<WavReader> open(const std::string& path, std::string* error,
                                           std::vector<std::string>* warnings);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    uint32_t rate() const { return m_rate; }
    uint32_t channels() const { return m_channels; }
    uint64_t frames() const { return m_frames; }

    // Reads the next `frames` frames into `samples` (frames * channels values); returns how many
    // it read, fewer at the end of the file or on a read error (then error() says what).
    uint64_t read(int32_t* samples, uint64_t frames);
    const std::string& error() const { return m_error; }
    // Whether the file holds float samples (float or double PCM, or a coding decoded to float).
    bool floating() const { return m_floating; }
    // What turning the samples read so far into 24-bit values changed.
    const SampleNarrowing& narrowing() const { return m_narrowing; }

private:
    WavReader(const std::string& path, sf_private_tag* file, uint32_t rate, uint32_t channels, uint64_t frames);
    uint64_t read_floats(int32_t* samples, uint64_t frames);

    std::string m_path;
    sf_private_tag* m_file;
    uint32_t m_rate;
    uint32_t m_channels;
    uint64_t m_frames;
    bool m_floating;
    SampleNarrowing m_narrowing;
    std::vector<double> m_floats; // one block of a float file, as stored
    std::string m_error;
};

} // namespace zelkfw_audio
