/*
 * MemoryFrameSource and MemoryFrameSink adapt an in-memory WavAudio to FrameSource and FrameSink.
 * Each keeps a frame index, m_next, into the interleaved samples, so a sample's offset is the
 * frame times the channel count. A read copies what remains and advances the index; the sink sizes
 * the audio when it is built and grows it when writes run past.
 */
#include "AudioFrames.h"

#include "Wav.h"

#include <algorithm>
#include <cstring>

namespace zelkfw_audio {

MemoryFrameSource::MemoryFrameSource(const WavAudio& audio)
    : m_audio(audio)
{
}

uint32_t MemoryFrameSource::rate() const
{
    return m_audio.rate;
}

uint32_t MemoryFrameSource::channels() const
{
    return m_audio.channels;
}

uint64_t MemoryFrameSource::frames() const
{
    return m_audio.frames();
}

uint64_t MemoryFrameSource::read(int32_t* samples, uint64_t frames)
{
    // m_next only advances by count, so it never passes frames(); with 1000 frames, m_next 900 and
    // a request for 512, count is 100, and later reads return 0.
    const uint64_t count = std::min(frames, m_audio.frames() - m_next);
    std::memcpy(samples, m_audio.samples.data() + m_next * m_audio.channels,
                size_t(count) * m_audio.channels * sizeof(int32_t));
    m_next += count;
    return count;
}

MemoryFrameSink::MemoryFrameSink(WavAudio& audio, uint32_t rate, uint32_t channels, uint64_t frames)
    : m_audio(audio)
{
    m_audio.rate = rate;
    m_audio.channels = channels;
    // The sink sets the audio's rate and channels and fills it with zeros, so frames never written
    // stay silent.
    m_audio.samples.assign(size_t(frames) * channels, 0);
}

uint32_t MemoryFrameSink::rate() const
{
    return m_audio.rate;
}

std::string MemoryFrameSink::write(const int32_t* samples, uint64_t frames)
{
    const uint64_t count = frames;
    if (m_next + count > m_audio.frames()) // a recording that went on longer than planned
        m_audio.samples.resize(size_t(m_next + count) * m_audio.channels, 0);
    std::memcpy(m_audio.samples.data() + m_next * m_audio.channels, samples,
                size_t(count) * m_audio.channels * sizeof(int32_t));
    m_next += count;
    // Writes to memory cannot fail, so this always returns an empty string.
    return {};
}

} // namespace zelkfw_audio
