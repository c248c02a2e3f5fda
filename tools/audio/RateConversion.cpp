/*
 * Converts between file frames and engine frames when their rates differ. PlaybackCursor buffers a
 * FrameSource block by block and interpolates linearly at a fractional position. RecordingWriter
 * interpolates between consecutive engine frames to produce frames at the recording's rate, and
 * collects them as 24-bit samples until flush() hands them to a FrameSink. The cursor's buffer
 * only grows forward from m_bufferStart, and mark() trims what lies before the cursor, so rewind()
 * can only return as far back as the last mark. ToSample clips float levels to the 24-bit range.
 */
#include "RateConversion.h"

#include <cmath>
#include <cstddef>

namespace zelkfw_audio {

namespace {

constexpr float kFullScale = 8388608.0f; // 2^23: one 24-bit step is 1 / kFullScale

} // namespace

int32_t ToSample(float value)
{
    // A level of 1.0 scales to 8388608, one step above the highest 24-bit value, and is clipped to
    // 8388607 below.
    const float scaled = std::nearbyint(value * kFullScale);
    // The test is written as a negated comparison so that NaN, for which every comparison is
    // false, also lands on the lowest value.
    if (!(scaled > -kFullScale))
        return -8388608;
    if (scaled > kFullScale - 1)
        return 8388607;
    return int32_t(scaled);
}

// ---- playback --------------------------------------------------------------------------------------

PlaybackCursor::PlaybackCursor(FrameSource* file, uint32_t file_rate)
    : m_file(file)
    , m_rate(file_rate)
    , m_channels(file ? file->channels() : 0)
    , m_frames(file ? file->frames() : 0)
{
}

const int32_t* PlaybackCursor::At(uint64_t frame)
{
    // Called for every sample: a buffered frame is found without a division.
    if (frame >= m_bufferStart && frame < m_bufferEnd)
        return m_buffer.data() + size_t(frame - m_bufferStart) * m_channels;
    // A frame before m_bufferStart was dropped by mark() and cannot be read back, because the file
    // is only read forward.
    if (frame >= m_frames || frame < m_bufferStart)
        return nullptr;
    // Appends 1024-frame blocks until the buffer reaches `frame`, the file's declared length, or a
    // short read.
    while (!m_ended && frame >= m_bufferStart + m_buffer.size() / m_channels) {
        constexpr uint64_t kBlock = 1024;
        const size_t had = m_buffer.size();
        m_buffer.resize(had + size_t(kBlock) * m_channels);
        const uint64_t got = m_file->read(m_buffer.data() + had, kBlock);
        // Shrinks the buffer back to what was actually read, so it never holds unread slots.
        m_buffer.resize(had + size_t(got) * m_channels);
        // A short read before the declared length marks the file as ended; later frames come back
        // null, and sample() plays them as 0.
        if (got < kBlock && m_bufferStart + m_buffer.size() / m_channels < m_frames) {
            m_ended = true; // played as silence from here
            m_error = m_file->error().empty() ? "the file ended early" : m_file->error();
        }
        if (m_bufferStart + m_buffer.size() / m_channels >= m_frames)
            break;
    }
    m_bufferEnd = m_bufferStart + m_buffer.size() / m_channels;
    if (frame >= m_bufferEnd)
        return nullptr;
    return m_buffer.data() + size_t(frame - m_bufferStart) * m_channels;
}

float PlaybackCursor::sample(uint32_t channel)
{
    if (channel >= m_channels || done())
        return 0;
    const uint64_t first = uint64_t(m_position);
    const double fraction = m_position - double(first);
    const int32_t* at = At(first);
    const float a = at ? float(at[channel]) / kFullScale : 0.0f;
    // A whole position, which is always the case while the rates agree, needs no neighbour;
    // neither does the last frame.
    if (fraction == 0 || first + 1 >= m_frames)
        return a;
    const int32_t* next = At(first + 1);
    const float b = next ? float(next[channel]) / kFullScale : 0.0f;
    // Linear interpolation: at position 10.25, with frame 10 at 0.5 and frame 11 at 0.7, the
    // result is 0.5 + 0.2 × 0.25 = 0.55.
    return a + (b - a) * float(fraction);
}

void PlaybackCursor::advance(uint32_t engine_rate)
{
    // A 44100 Hz file on a 48000 Hz engine advances 0.91875 file frames per engine frame; a rate
    // of 0 on either side falls back to one for one.
    m_position += engine_rate == m_rate || engine_rate == 0 || m_rate == 0 ? 1.0 : double(m_rate) / engine_rate;
}

void PlaybackCursor::mark()
{
    m_marked = m_position;
    // Frames before the cursor are not needed again.
    const uint64_t keep = uint64_t(m_position);
    if (m_channels && keep > m_bufferStart) {
        const uint64_t drop = std::min<uint64_t>(keep - m_bufferStart, m_buffer.size() / m_channels);
        // Erasing from the vector's front moves whatever remains, so it is done only once 4096
        // frames can go, or when everything goes.
        if (drop >= 4096 || drop * m_channels == m_buffer.size()) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(drop * m_channels));
            m_bufferStart += drop;
            m_bufferEnd = m_bufferStart + m_buffer.size() / m_channels;
        }
    }
}

// ---- recording -------------------------------------------------------------------------------------

RecordingWriter::RecordingWriter(FrameSink* sink, uint32_t rate, uint32_t channels, uint64_t frames)
    : m_sink(sink)
    , m_rate(rate)
    , m_channels(channels)
    , m_frames(frames)
    , m_previous(channels, 0.0f)
    , m_mixed(channels, 0.0f)
{
}

void RecordingWriter::write(const float* frame)
{
    if (full())
        return;
    for (uint32_t k = 0; k < m_channels; ++k)
        m_pending.push_back(ToSample(frame[k]));
    ++m_written;
}

std::string RecordingWriter::flush()
{
    if (m_pending.empty() || !m_channels)
        return {};
    std::string error = m_sink->write(m_pending.data(), m_pending.size() / m_channels);
    m_pending.clear();
    return error;
}

void RecordingWriter::push(const float* frame, uint32_t engine_rate)
{
    const uint32_t channels = m_channels;
    if (engine_rate == m_rate || engine_rate == 0) {
        write(frame); // the same rate: sample for sample
        // Clearing this makes a later frame at a different rate start afresh instead of
        // interpolating across the switch.
        m_havePrevious = false;
        return;
    }
    // A 48000 Hz engine feeding a 44100 Hz recording gives a step of about 1.0884: the first frame
    // is written as is, and the next recording frame falls 1.0884 engine frames later.
    const double step = double(engine_rate) / m_rate; // engine frames per recording frame
    if (!m_havePrevious) {
        write(frame);
        m_next = step; // from this frame, which becomes the previous one
    } else {
        // Recording frames that fall between the previous engine frame (0) and this one (1].
        while (m_next <= 1.0) {
            const float t = float(m_next);
            for (uint32_t k = 0; k < channels; ++k)
                m_mixed[k] = m_previous[k] + (frame[k] - m_previous[k]) * t;
            write(m_mixed.data());
            m_next += step;
        }
        m_next -= 1.0;
    }
    m_previous.assign(frame, frame + channels);
    m_havePrevious = true;
}

} // namespace zelkfw_audio
