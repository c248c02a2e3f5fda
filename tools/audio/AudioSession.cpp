#include "AudioSession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "EngineResultText.h"

namespace zelkfw_audio {

namespace {

using namespace zelk_audio;

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000000000ull;
constexpr float kFullScale = 8388608.0f; // 2^23: one 24-bit step is 1 / kFullScale
constexpr uint64_t kRunSlackNs = 30 * kSecond;
// Output reaches the bus only through packets the driver has already laid out: right after a
// streaming restart that takes up to one lap of its send ring after the engine's first time
// stamp (about 200 ms), so a file starts after this much silence and none of it is lost.
constexpr uint64_t kPrerollNs = 300 * kMs;
// I/O cycles of 256 frames at 48 kHz and as long in time at higher rates, so that a client
// scheduled a few milliseconds late still writes ahead of the hardware.
constexpr uint32_t kIoFramesAt48k = 256;
// Input is read this much later than the engine's input offset asks: the driver's receive
// callbacks run on the kernel host's bus thread, which an ordinary scheduler may hold up for a
// few milliseconds; a range read before they ran would hold the ring's previous lap.
constexpr uint64_t kInputMarginNs = 10 * kMs;
// Output is written this much further ahead than the engine's output offset asks (as far as the
// engine's half-ring limit allows): the engine's position comes from time stamps taken in those
// same callbacks, so a late callback makes the position lag the packets the driver lays out.
constexpr uint64_t kOutputMarginNs = 10 * kMs;

int32_t ToSample(float value)
{
    const float scaled = std::nearbyint(value * kFullScale);
    if (!(scaled > -kFullScale))
        return -8388608;
    if (scaled > kFullScale - 1)
        return 8388607;
    return int32_t(scaled);
}

} // namespace

AudioSession::AudioSession(EngineTransport& transport, HostClock& clock)
    : m_clock(clock)
    , m_client(transport, clock)
{
}

AudioSession::~AudioSession() = default;

uint32_t AudioSession::Channels(StreamDirection direction) const
{
    uint32_t channels = 0;
    for (const StreamInfo& stream : m_client.streams())
        if (stream.direction == direction && stream.available)
            channels += stream.format.numChannels;
    return channels;
}

uint32_t AudioSession::InputChannels() const
{
    return Channels(kDirectionInput);
}

uint32_t AudioSession::OutputChannels() const
{
    return Channels(kDirectionOutput);
}

void AudioSession::SleepQuarterCycle()
{
    const uint64_t rate = Rate() ? Rate() : 48000;
    const uint64_t frames = m_client.io_frames() ? m_client.io_frames() : 256;
    m_clock.sleep_until_ns(m_clock.now_ns() + std::max<uint64_t>(frames * kSecond / rate / 4, 100000));
}

std::string AudioSession::WaitSettled(uint64_t deadline_ns, bool after_generation, uint32_t generation)
{
    // Settled: streams with audio, not paused, and the configuration generation unchanged over
    // three looks 50 ms apart, so that a restart still building its streams (inputs first) is
    // not taken for a finished one.
    uint32_t stable = 0;
    uint32_t seen = m_client.info().configurationGeneration;
    for (;;) {
        const EngineInfo& info = m_client.info();
        const bool settled = (!after_generation || info.configurationGeneration != generation)
            && info.state != kEngineStatePaused && (InputChannels() || OutputChannels());
        stable = settled && info.configurationGeneration == seen ? stable + 1 : 0;
        seen = info.configurationGeneration;
        if (stable >= 3)
            return {};
        if (m_clock.now_ns() >= deadline_ns)
            return InputChannels() || OutputChannels() ? "the engine did not settle" : "the engine has no streams";
        m_clock.sleep_until_ns(m_clock.now_ns() + 50 * kMs);
        if (const int32_t r = m_client.refresh(); r != kResultSuccess)
            return "cannot read the engine: " + DescribeResult(r);
    }
}

std::string AudioSession::Prepare(uint32_t rate, uint64_t limit_ns)
{
    const uint64_t deadline = m_clock.now_ns() + limit_ns;
    int32_t r = m_client.open();
    if (r != kResultSuccess)
        return "cannot open the engine: " + DescribeResult(r);
    // The streams appear with the first restart after a device arrived.
    if (std::string error = WaitSettled(deadline, false, 0); !error.empty())
        return error;
    if (rate == 0 || Rate() == rate)
        return {};

    if ((r = m_client.set_sample_rate(rate)) != kResultSuccess)
        return "the engine does not offer " + std::to_string(rate) + " Hz: " + DescribeResult(r);
    // The rate takes effect with the driver's restart: its configuration change completes after
    // the one the request itself made.
    if (std::string error = WaitSettled(deadline, true, m_client.info().configurationGeneration); !error.empty())
        return error + " at " + std::to_string(rate) + " Hz";
    if (Rate() != rate)
        return "the engine runs at " + std::to_string(Rate()) + " Hz, not " + std::to_string(rate) + " Hz";
    return {};
}

bool AudioSession::Recover(uint64_t deadline_ns, SessionResult* result)
{
    // The engine is being reconfigured: wait until it runs again (the client starts it).
    while (m_clock.now_ns() < deadline_ns) {
        const int32_t r = m_client.recover();
        if (r == kResultSuccess) {
            if (m_client.started_again())
                ++result->engine_restarts;
            return true;
        }
        if (r != kResultOffline)
            SleepQuarterCycle();
    }
    return false;
}

std::string AudioSession::Run(const WavAudio* play, uint64_t record_frames, uint32_t record_channels,
                              WavAudio* recorded, SessionResult* result)
{
    std::optional<MemoryFrameSource> source;
    std::optional<MemoryFrameSink> sink;
    if (play)
        source.emplace(*play);
    if (recorded && record_frames > 0)
        sink.emplace(*recorded, Rate(), record_channels, record_frames);
    return Run(source ? &*source : nullptr, record_frames, record_channels, sink ? &*sink : nullptr, result);
}

void AudioSession::ReportDropout(const SessionResult& result, uint64_t frame)
{
    const uint64_t late = m_client.late_output_cycles();
    if (late == m_reported_late && result.lost_cycles == m_reported_lost)
        return;
    m_reported_late = late;
    m_reported_lost = result.lost_cycles;
    if (m_on_dropout)
        m_on_dropout(Dropout { frame, late, result.lost_cycles });
}

std::string AudioSession::Run(FrameSource* play, uint64_t record_frames, uint32_t record_channels, FrameSink* recorded,
                              SessionResult* result)
{
    *result = SessionResult{};
    m_reported_late = 0;
    m_reported_lost = 0;
    const bool playing = play && play->frames() > 0;
    const bool recording = record_frames > 0 && recorded;
    if (!playing && !recording)
        return {};
    if (playing && OutputChannels() == 0)
        return "the engine has no output channels";
    if (playing && play->channels() > OutputChannels())
        return "the file has " + std::to_string(play->channels()) + " channels and the engine "
            + std::to_string(OutputChannels()) + " outputs";
    if (recording && (record_channels == 0 || record_channels > InputChannels()))
        return "the engine has " + std::to_string(InputChannels()) + " input channels, "
            + std::to_string(record_channels) + " asked for";

    IoOptions options;
    options.io_frames = kIoFramesAt48k * std::max<uint32_t>(1, (Rate() + 47999) / 48000);
    options.output = playing;
    options.input = recording;
    int32_t r = m_client.start(options);
    if (r != kResultSuccess)
        return "cannot start I/O: " + DescribeResult(r);
    const uint32_t io = m_client.io_frames();

    std::vector<int32_t> play_block(playing ? size_t(io) * play->channels() : 0);
    uint64_t play_block_at = UINT64_MAX; // the output frame play_block starts at
    std::vector<int32_t> record_block(recording ? size_t(io) * record_channels : 0);
    const uint64_t rate = Rate() ? Rate() : 48000;
    const uint64_t preroll = playing ? (kPrerollNs * rate / kSecond + io - 1) / io * io : 0;
    const uint64_t file_frames = playing ? play->frames() : 0;
    const uint64_t play_frames = preroll + file_frames; // output frames that carry the file
    const uint64_t deadline = m_clock.now_ns() + std::max(play_frames, record_frames) / rate * kSecond
        + std::max(play_frames, record_frames) % rate * kSecond / rate + kRunSlackNs;

    uint64_t out_done = 0; // frames of output written (file, then silence)
    uint64_t in_done = 0;
    uint64_t drain_until = 0; // play only: the frame the head must pass before stopping
    const uint64_t input_margin = kInputMarginNs * rate / kSecond;
    const uint64_t half_ring = m_client.info().framesPerBuffer / 2;
    const uint64_t lead = m_client.output_lead();
    const uint64_t output_margin =
        std::min<uint64_t>(kOutputMarginNs * rate / kSecond, half_ring > lead + io ? half_ring - lead - io : 0);
    std::string error;
    std::string source_error;
    for (;;) {
        const bool want_output = playing && (out_done < play_frames || (recording && in_done < record_frames));
        const bool want_input = recording && in_done < record_frames;
        if (!want_output && !want_input) {
            uint64_t head = 0;
            if (!playing || recording || (m_client.position(&head) && head >= drain_until))
                break;
        }
        if (m_stop && m_stop->load()) {
            result->stopped = true;
            break;
        }
        if (m_clock.now_ns() >= deadline) {
            error = "the engine stopped moving: timed out";
            break;
        }
        uint64_t head = 0;
        const bool output_due = want_output && m_client.ready() && m_client.position(&head)
            && head + lead + output_margin >= m_client.next_output_frame();
        if (output_due) {
            // The file's frames of this cycle, read once (a cycle is written again after a
            // recovery).
            const uint32_t file_channels = playing ? play->channels() : 0;
            if (play_block_at != out_done) {
                play_block_at = out_done;
                const uint64_t from = std::max(out_done, preroll);
                const uint64_t to = std::min(out_done + io, play_frames);
                if (from < to) {
                    const uint64_t wanted = to - from;
                    const uint64_t got = play->read(play_block.data(), wanted);
                    std::fill(play_block.begin() + ptrdiff_t(got * file_channels), play_block.end(), 0);
                    if (got < wanted && source_error.empty()) // played as silence; said at the end
                        source_error = play->error().empty() ? "the file ended early" : play->error();
                }
            }
            // Interleaved per stream; the file's channels run across the streams in order.
            uint32_t first = 0;
            for (size_t s = 0; s < m_client.output_stream_count(); ++s) {
                float* buffer = m_client.output_buffer(s);
                const uint32_t channels = m_client.output_channels(s);
                std::memset(buffer, 0, size_t(io) * channels * sizeof(float));
                for (uint32_t f = 0; f < io; ++f) {
                    const uint64_t output_frame = out_done + f;
                    if (output_frame < preroll)
                        continue;
                    if (output_frame >= play_frames)
                        break;
                    const uint64_t frame = output_frame - std::max(out_done, preroll);
                    for (uint32_t k = 0; k < channels && first + k < file_channels; ++k)
                        buffer[size_t(f) * channels + k] =
                            float(play_block[size_t(frame) * file_channels + first + k]) / kFullScale;
                }
                first += channels;
            }
            r = m_client.write_output();
            if (r == kResultSuccess || r == kResultIsoTooOld) {
                if (r == kResultIsoTooOld)
                    ++result->lost_cycles;
                ReportDropout(*result, out_done);
                out_done += io;
                result->played = std::min(out_done, play_frames) > preroll ? std::min(out_done, play_frames) - preroll : 0;
                drain_until = m_client.next_output_frame() + io;
                continue;
            }
            if ((r == kResultOffline || r == kResultNotReady) && Recover(deadline, result))
                continue;
            error = "output failed: " + DescribeResult(r);
            break;
        }
        const bool input_due = want_input && m_client.ready() && m_client.position(&head)
            && head >= m_client.next_input_frame() + io + m_client.info().inputSampleOffset + input_margin;
        if (input_due) {
            r = m_client.read_input();
            if (r == kResultSuccess || r == kResultIsoTooOld) {
                const uint64_t frames = std::min<uint64_t>(io, record_frames - in_done);
                std::fill(record_block.begin(), record_block.end(), 0);
                if (r == kResultSuccess) {
                    uint32_t first = 0;
                    for (size_t s = 0; s < m_client.input_stream_count(); ++s) {
                        const float* buffer = m_client.input_buffer(s);
                        const uint32_t channels = m_client.input_channels(s);
                        for (uint64_t f = 0; f < frames; ++f)
                            for (uint32_t k = 0; k < channels && first + k < record_channels; ++k)
                                record_block[size_t(f) * record_channels + first + k] =
                                    ToSample(buffer[size_t(f) * channels + k]);
                        first += channels;
                    }
                } else {
                    ++result->lost_cycles; // kept as silence
                }
                ReportDropout(*result, in_done);
                if (std::string written = recorded->write(record_block.data(), frames); !written.empty()) {
                    error = written;
                    break;
                }
                in_done += frames;
                result->recorded = in_done;
                continue;
            }
            if ((r == kResultOffline || r == kResultNotReady) && Recover(deadline, result))
                continue;
            error = "input failed: " + DescribeResult(r);
            break;
        }
        SleepQuarterCycle();
    }
    result->late_output_cycles = m_client.late_output_cycles();
    m_client.stop();
    return error.empty() ? source_error : error;
}

} // namespace zelkfw_audio
