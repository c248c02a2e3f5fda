#pragma once
// Writes a WAV file as a recording goes (libsndfile): integer PCM of 16, 24 or 32 bits from
// 24-bit samples. The header is brought up to date every `header_frames` frames and on close(),
// so that a recording cut short holds what was written up to then.
//
// check_writable() answers, before anything is recorded and without touching an existing file,
// whether create() can be expected to succeed.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;

namespace zelkfw_audio {

class WavWriter {
public:
    // Empty when `path` can be written: its folder exists and is writable, and the file, if
    // present, is a regular file that may be overwritten; "-" (standard output) when that is a
    // regular file, not opened for appending, at its start. Else a sentence saying why not.
    static std::string check_writable(const std::string& path);

    // Creates (or truncates) `path`. Null with *error set when it cannot. `bits` 16, 24 or 32: 16
    // keeps the top 16 bits of each sample, 32 puts the sample in the top 24.
    static std::unique_ptr<WavWriter> create(const std::string& path, uint32_t rate, uint32_t channels,
                                             uint32_t bits, std::string* error);
    // Closes the file (see close()).
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    uint32_t channels() const { return m_channels; }
    // The whole frames in the file.
    uint64_t frames() const { return m_frames; }

    // Appends `frames` frames of 24-bit samples. Empty on success, else why it failed: the file
    // then holds frames() whole frames, the ones written before and those of this call that fit.
    std::string write(const int32_t* samples, uint64_t frames);
    // Writes the final header and closes the file. Empty on success.
    std::string close();

    // The largest number of frames a WAV file of `channels` channels of `bits` bits can hold.
    static uint64_t max_frames(uint32_t channels, uint32_t bits);

private:
    WavWriter(const std::string& path, sf_private_tag* file, uint32_t channels, uint32_t bits);
    void drop_partial_frame();

    std::string m_path;
    sf_private_tag* m_file;
    uint32_t m_channels;
    uint32_t m_bits;
    uint64_t m_frames = 0;
    uint64_t m_frames_at_header = 0;
    uint64_t m_header_frames;
    off_t m_data_offset = -1; // where the audio starts in the file (-1: not known)
    std::vector<int> m_block; // one write's samples, left-aligned for libsndfile
};

} // namespace zelkfw_audio
