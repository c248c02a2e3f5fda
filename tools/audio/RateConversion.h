#pragma once
// A file played and a recording made at their own rates while the engine runs at its rate: the
// same as long as the two agree (exact copies), by linear interpolation between neighbouring
// frames once another client changed the engine's rate under a running session. Both stream:
// the file is read and the recording written a block at a time.
//
// Not thread-safe: the session's thread uses them.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "AudioFrames.h"

namespace zelkfw_audio {

// Reads a file frame by frame at the engine's rate.
class PlaybackCursor {
public:
    // `file` null: nothing to play. `file_rate` is the file's own rate.
    PlaybackCursor(FrameSource* file, uint32_t file_rate);

    bool done() const { return m_position >= double(m_frames); }
    // The whole file frame the cursor is at (the next one not yet handed out).
    uint64_t frame() const { return uint64_t(m_position); }
    // Channel `channel` at the cursor as a fraction of full scale; 0 past the file's channels.
    float sample(uint32_t channel);
    // On by one frame of an engine at `engine_rate`.
    void advance(uint32_t engine_rate);
    // Remembers where the cursor is; rewind() goes back there (the frames in between stay
    // buffered).
    void mark();
    void rewind() { m_position = m_marked; }
    // Why the file ended before its length, if it did.
    const std::string& error() const { return m_error; }

private:
    // Frame `frame` of the file, buffered; null past what the file holds.
    const int32_t* At(uint64_t frame);

    FrameSource* m_file;
    uint32_t m_rate;
    uint32_t m_channels;
    uint64_t m_frames;
    double m_position = 0; // in file frames; whole numbers while the rates agree
    double m_marked = 0;
    std::vector<int32_t> m_buffer; // frames from m_bufferStart, as read
    uint64_t m_bufferStart = 0;
    uint64_t m_bufferEnd = 0; // the frame after the last one buffered
    bool m_ended = false;
    std::string m_error;
};

// Fills a recording of a given length from frames the engine recorded at its rate.
class RecordingWriter {
public:
    // The recording has `channels` channels at `rate` and is to get `frames` frames.
    RecordingWriter(FrameSink* sink, uint32_t rate, uint32_t channels, uint64_t frames);

    uint32_t rate() const { return m_rate; }
    uint64_t written() const { return m_written; }
    bool full() const { return m_written >= m_frames; }
    // A new length for the recording (not below what is written).
    void set_length(uint64_t frames) { m_frames = std::max(frames, m_written); }
    // One frame the engine recorded at `engine_rate`: the recording's channels as fractions of
    // full scale.
    void push(const float* frame, uint32_t engine_rate);
    // The engine started again: the next frame does not continue the last one.
    void restart() { m_havePrevious = false; }
    // Hands the frames pushed so far to the sink: empty, or why it failed.
    std::string flush();

private:
    void write(const float* frame);

    FrameSink* m_sink;
    uint32_t m_rate;
    uint32_t m_channels;
    uint64_t m_frames;
    uint64_t m_written = 0;
    std::vector<int32_t> m_pending;
    std::vector<float> m_previous;
    std::vector<float> m_mixed;
    bool m_havePrevious = false;
    double m_next = 0; // where the next recording frame falls, in engine frames after m_previous
};

// A fraction of full scale as a 24-bit sample, clipped.
int32_t ToSample(float value);

} // namespace zelkfw_audio
