#pragma once
// Where a session's audio comes from and goes to, a block at a time, so that neither a played
// file nor a recording has to fit in memory. Samples are 24-bit values, interleaved.

#include <cstdint>
#include <string>

namespace zelkfw_audio {

struct WavAudio;

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The rate the frames are to be heard at (the file's own).
    virtual uint32_t rate() const = 0;
    virtual uint32_t channels() const = 0;
    virtual uint64_t frames() const = 0;
    // Reads the next `frames` frames in order; returns how many it read (fewer: the source ended
    // early, and error() may say why).
    virtual uint64_t read(int32_t* samples, uint64_t frames) = 0;
    virtual std::string error() const { return {}; }
};

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // The recording's one rate (a file's, the one its header says): frames the engine records at
    // another rate are converted to it.
    virtual uint32_t rate() const = 0;
    // Appends `frames` frames of the recording's channels. Empty on success, else why not.
    virtual std::string write(const int32_t* samples, uint64_t frames) = 0;
};

// A WavAudio in memory as a source.
class MemoryFrameSource final : public FrameSource {
public:
    explicit MemoryFrameSource(const WavAudio& audio);
    uint32_t rate() const override;
    uint32_t channels() const override;
    uint64_t frames() const override;
    uint64_t read(int32_t* samples, uint64_t frames) override;

private:
    const WavAudio& m_audio;
    uint64_t m_next = 0;
};

// A WavAudio in memory as a sink: holds `frames` frames from the start (silence where nothing
// was written), as a recording of that length; frames written past it make it longer.
class MemoryFrameSink final : public FrameSink {
public:
    MemoryFrameSink(WavAudio& audio, uint32_t rate, uint32_t channels, uint64_t frames);
    uint32_t rate() const override;
    std::string write(const int32_t* samples, uint64_t frames) override;

private:
    WavAudio& m_audio;
    uint64_t m_next = 0;
};

} // namespace zelkfw_audio
