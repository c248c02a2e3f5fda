#include "AudioSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "EngineResultText.h"
#include "RateConversion.h"

namespace zelkfw_audio {

namespace {

using namespace zelk_audio;

constexpr uint64_t kMs = 1000000ull;
constexpr uint64_t kSecond = 1000000000ull;
// Output reaches the bus only through packets the driver has already laid out: right after a
// streaming restart that takes up to one lap of its send ring after the engine's first time
// stamp (about 200 ms), so a file starts (and resumes after a gap) after this much silence and
// none of it is lost.
constexpr uint64_t kPrerollNs = 300 * kMs;
// I/O cycles of 512 frames at 48 kHz (10.7 ms) and as long in time at higher rates. Every cycle
// costs this client two wake-ups and the kernel host's I/O thread one; the margins below, not
// short cycles, keep a client that is scheduled late ahead of the hardware.
constexpr uint32_t kIoFramesAt48k = 512;
// Input is read up to this much later than the engine's input offset asks: the driver's receive
// callbacks run on the kernel host's bus thread, which a busy machine may hold up for tens of
// milliseconds (the engine answers "not ready" for input they have not written yet). A read that
// comes early costs only a wait; one that comes a ring late loses the cycle, so the margin takes
// at most a quarter of what the ring leaves (the ring is 50 ms at 176.4 and 192 kHz).
constexpr uint64_t kInputMarginNs = 30 * kMs;
// Output is written this much further ahead than the engine's output offset asks (as far as the
// engine's half-ring limit allows), so that this client, held up as long on a busy machine, still
// writes ahead of what the hardware takes: the engine refuses output it has already taken.
constexpr uint64_t kOutputMarginNs = 30 * kMs;
// How often a run looks at the engine's state: a paused engine's status stands still, so a
// client that is not due for I/O learns of a restart only by looking. The state is in the
// status memory; asking the engine itself (a message) is needed only to learn that it has gone
// while no I/O tells, so that is done less often.
constexpr uint64_t kCheckNs = 20 * kMs;
constexpr uint64_t kAskNs = 500 * kMs;
// The recording goes to its file in pieces of about this length (and whatever is left at the
// end): a write per cycle would cost a system call every few milliseconds.
constexpr uint64_t kRecordingPieceNs = 100 * kMs;
// Between attempts to open an engine that is not (yet) published.
constexpr uint64_t kOpenRetryNs = 100 * kMs;

// I/O results that mean the engine is being reconfigured or has gone, not that the run failed.
bool Interrupted(int32_t result)
{
    return result == kResultOffline || result == kResultNotReady || engine_gone(result);
}

// Why a rate the engine reports cannot be run at: empty when it can. The engine's answer is a
// peer's, not the user's: a rate no device runs at fails the run instead of being computed with.
std::string RateProblem(uint32_t rate)
{
    if (rate == 0)
        return "the engine reports no sample rate";
    if (rate > kMaxRateHz)
        return "the engine reports a sample rate of " + std::to_string(rate) + " Hz, beyond any a device runs at (at most "
            + std::to_string(kMaxRateHz) + " Hz)";
    return {};
}

} // namespace

AudioSession::AudioSession(EngineOpener opener, HostClock& clock, GapReporter report)
    : m_opener(std::move(opener))
    , m_clock(clock)
    , m_report(std::move(report))
{
}

AudioSession::~AudioSession()
{
    m_client.reset(); // before the transport it uses
}

void AudioSession::Report(const std::string& line)
{
    if (m_report)
        m_report(line);
}

uint32_t AudioSession::Rate() const
{
    return m_client ? m_client->info().sampleRateWhole : 0;
}

uint64_t AudioSession::EchoFrames() const
{
    if (!m_client)
        return 0;
    const EngineInfo& info = m_client->info();
    return uint64_t(info.framesPerBuffer) + info.inputSampleOffset + info.outputSampleOffset + info.inputSampleLatency
        + info.outputSampleLatency;
}

uint32_t AudioSession::Channels(StreamDirection direction) const
{
    uint32_t channels = 0;
    if (!m_client)
        return 0;
    for (const StreamInfo& stream : m_client->streams())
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

void AudioSession::SleepUntil(uint64_t wake_ns, uint32_t io_frames)
{
    const uint64_t rate = Rate() ? Rate() : 48000;
    const uint64_t cycle = uint64_t(io_frames ? io_frames : kIoFramesAt48k) * kSecond / rate;
    const uint64_t now = m_clock.now_ns();
    // A time stamp that comes late holds the head back: what was due by now is not yet, so look
    // again a quarter cycle on rather than at once.
    if (wake_ns <= now)
        wake_ns = now + std::max<uint64_t>(cycle / 4, 100000);
    m_clock.sleep_until_ns(std::min(wake_ns, now + cycle));
}

void AudioSession::SleepQuarterCycle()
{
    const uint64_t rate = Rate() ? Rate() : 48000;
    const uint64_t frames = m_client && m_client->io_frames() ? m_client->io_frames() : kIoFramesAt48k;
    m_clock.sleep_until_ns(m_clock.now_ns() + std::max<uint64_t>(frames * kSecond / rate / 4, 100000));
}

bool AudioSession::Stopping() const
{
    return m_stop && m_stop->load();
}

std::string AudioSession::WaitSettled(uint64_t deadline_ns, bool after_generation, uint32_t generation,
                                      bool stoppable, int32_t* failed)
{
    // Settled: streams with audio (of each direction the run uses), not paused, and the
    // configuration generation unchanged over three looks 50 ms apart, so that a restart still
    // building its streams (inputs first) is not taken for a finished one.
    uint32_t stable = 0;
    uint32_t seen = m_client->info().configurationGeneration;
    for (;;) {
        const EngineInfo& info = m_client->info();
        const bool streams = (InputChannels() || OutputChannels()) && (!m_needOutputs || OutputChannels())
            && (!m_needInputs || InputChannels());
        const bool settled = (!after_generation || info.configurationGeneration != generation)
            && info.state != kEngineStatePaused && streams;
        stable = settled && info.configurationGeneration == seen ? stable + 1 : 0;
        seen = info.configurationGeneration;
        if (stable >= 3)
            return {};
        if (m_clock.now_ns() >= deadline_ns) {
            if (!InputChannels() && !OutputChannels())
                return "the engine has no streams";
            if (m_needOutputs && !OutputChannels())
                return "the engine has no outputs";
            if (m_needInputs && !InputChannels())
                return "the engine has no inputs";
            return "the engine did not settle";
        }
        if (stoppable && Stopping())
            return "stopped";
        m_clock.sleep_until_ns(m_clock.now_ns() + 50 * kMs);
        if (const int32_t r = m_client->refresh(); r != kResultSuccess) {
            *failed = r;
            return "cannot read the engine: " + DescribeResult(r);
        }
    }
}

std::string AudioSession::Open(uint64_t deadline_ns)
{
    for (;;) {
        int32_t failed = kResultSuccess;
        const std::string error = OpenOnce(deadline_ns, &failed);
        // The engine went while it was being opened: mixers plugged in or out make the driver
        // replace it, as a bus change does. The next one is waited for as the first was.
        if (error.empty() || !engine_gone(failed) || m_clock.now_ns() >= deadline_ns || Stopping())
            return error;
        m_clock.sleep_until_ns(std::min(deadline_ns, m_clock.now_ns() + kOpenRetryNs));
    }
}

std::string AudioSession::OpenOnce(uint64_t deadline_ns, int32_t* failed)
{
    m_client.reset();
    m_transport.reset();
    std::unique_ptr<EngineTransport> transport;
    for (;;) {
        const int32_t r = m_opener(&transport);
        if (r == kResultSuccess && transport)
            break;
        if (m_clock.now_ns() >= deadline_ns)
            return "no engine: " + DescribeResult(r);
        if (Stopping())
            return "stopped";
        m_clock.sleep_until_ns(std::min(deadline_ns, m_clock.now_ns() + kOpenRetryNs));
    }
    m_transport = std::move(transport);
    m_client = std::make_unique<EngineClient>(*m_transport, m_clock);
    if (const int32_t r = m_client->open(); r != kResultSuccess) {
        *failed = r;
        return "cannot open the engine: " + DescribeResult(r);
    }
    // The streams appear with the first restart after a device arrived.
    if (std::string error = WaitSettled(deadline_ns, false, 0, true, failed); !error.empty())
        return error;
    return RateProblem(Rate());
}

std::string AudioSession::Prepare(uint32_t rate, uint64_t limit_ns)
{
    m_waitNs = limit_ns;
    const uint64_t deadline = m_clock.now_ns() + limit_ns;
    for (;;) {
        if (std::string error = Open(deadline); !error.empty())
            return error;
        if (rate == 0 || Rate() == rate)
            return {};

        // Put back however the change ends: a stop asked while it settles cuts its wait short, not
        // the change. The rate to put back is the one before the first change asked.
        if (m_rateSet == 0)
            m_rateBefore = Rate();
        m_rateSet = rate;
        int32_t failed = kResultSuccess;
        const std::string error = ChangeRate(rate, deadline, &failed);
        if (error.empty())
            return {};
        // The engine was replaced while its rate changed: the next one is asked.
        if (!engine_gone(failed) || m_clock.now_ns() >= deadline || Stopping())
            return error;
    }
}

std::string AudioSession::ChangeRate(uint32_t rate, uint64_t deadline_ns, int32_t* failed)
{
    const uint32_t before = m_client->info().configurationGeneration;
    if (const int32_t r = m_client->set_sample_rate(rate); r != kResultSuccess) {
        *failed = r;
        return "the engine does not offer " + std::to_string(rate) + " Hz: " + DescribeResult(r);
    }
    // The rate takes effect with the driver's restart: its configuration change completes after
    // the one the request itself made before it answered. The look that follows the request
    // may come after the restart already: what is waited for is a generation past the
    // request's own, not past the one that look found.
    if (std::string error = WaitSettled(deadline_ns, true, before + 1, false, failed); !error.empty())
        return error + " at " + std::to_string(rate) + " Hz";
    if (Rate() != rate)
        return "the engine runs at " + std::to_string(Rate()) + " Hz, not " + std::to_string(rate) + " Hz";
    return {};
}

std::string AudioSession::RestoreRate(uint64_t limit_ns, uint32_t* restored)
{
    *restored = 0;
    const uint32_t before = std::exchange(m_rateBefore, 0);
    if (before == 0 || !m_client)
        return {};
    if (const int32_t r = m_client->refresh(); r != kResultSuccess)
        return "cannot read the engine: " + DescribeResult(r);
    if (Rate() != m_rateSet)
        return {};
    int32_t failed = kResultSuccess;
    if (std::string error = ChangeRate(before, m_clock.now_ns() + limit_ns, &failed); !error.empty())
        return error;
    *restored = before;
    return {};
}

bool AudioSession::Recover(int32_t why, SessionResult* result)
{
    const uint64_t deadline = m_clock.now_ns() + m_waitNs;
    m_replaced = false;
    m_resumed = false;
    int32_t r = why;
    // A stop asked meanwhile ends the wait: the run then ends as stopped.
    while (m_clock.now_ns() < deadline && !Stopping()) {
        if (engine_gone(r) || !m_client) {
            // The driver replaced its engine (mixers came or went): follow it to the next one.
            if (m_client)
                result->late_output_cycles += m_client->late_output_cycles();
            m_replaced = true;
            if (!Open(deadline).empty() || (r = m_client->start(m_options)) != kResultSuccess) {
                m_client.reset();
                m_transport.reset();
                r = kResultNoDevice;
                m_clock.sleep_until_ns(std::min(deadline, m_clock.now_ns() + kOpenRetryNs));
                continue;
            }
        }
        r = m_client->recover();
        if (r == kResultSuccess) {
            m_resumed = m_client->started_again() || m_replaced;
            if (m_resumed)
                ++result->engine_restarts;
            return true;
        }
        if (r != kResultOffline && !engine_gone(r))
            SleepQuarterCycle();
    }
    return false;
}

std::string AudioSession::Run(const WavAudio* play, uint64_t record_frames, uint32_t record_channels,
                              WavAudio* recorded, SessionResult* result, uint64_t loop_tail_frames)
{
    std::optional<MemoryFrameSource> source;
    std::optional<MemoryFrameSink> sink;
    if (play)
        source.emplace(*play);
    if (recorded && record_frames > 0)
        sink.emplace(*recorded, Rate(), record_channels, record_frames);
    return Run(source ? &*source : nullptr, record_frames, record_channels, sink ? &*sink : nullptr, result,
               loop_tail_frames);
}

void AudioSession::ReportDropout(const SessionResult& result, uint64_t frame)
{
    const uint64_t late = m_client ? m_client->late_output_cycles() : 0;
    if (late == m_reported_late && result.lost_cycles == m_reported_lost)
        return;
    m_reported_late = late;
    m_reported_lost = result.lost_cycles;
    if (m_on_dropout)
        m_on_dropout(Dropout { frame, late, result.lost_cycles });
}

std::string AudioSession::Run(FrameSource* play, uint64_t record_frames, uint32_t record_channels, FrameSink* recorded,
                              SessionResult* result, uint64_t loop_tail_frames)
{
    *result = SessionResult{};
    m_reported_late = 0;
    m_reported_lost = 0;
    const bool playing = play && play->frames() > 0;
    const bool recording = record_frames > 0 && recorded;
    if (!playing && !recording)
        return {};
    if (!m_client)
        return "no engine";
    if (playing && OutputChannels() == 0)
        return "the engine has no output channels";
    if (playing && play->channels() > OutputChannels())
        return "the file has " + std::to_string(play->channels()) + " channels and the engine "
            + std::to_string(OutputChannels()) + " outputs";
    if (recording && (record_channels == 0 || record_channels > InputChannels()))
        return "the engine has " + std::to_string(InputChannels()) + " input channels, "
            + std::to_string(record_channels) + " asked for";
    if (std::string problem = RateProblem(Rate()); !problem.empty())
        return problem;

    m_options.io_frames = kIoFramesAt48k * std::max<uint32_t>(1, (Rate() + 47999) / 48000);
    m_options.output = playing;
    m_options.input = recording;
    int32_t r = m_client->start(m_options);
    if (engine_gone(r)) {
        // The engine went between opening and starting (the device left, the kernel host
        // stopped): follow it to the next one as a running client does.
        const uint64_t since = m_clock.now_ns();
        if (!Recover(r, result)) {
            result->stopped = Stopping();
            return result->stopped ? std::string() : "cannot start I/O: " + DescribeResult(r);
        }
        Report("the engine was replaced before the audio started, " + std::to_string((m_clock.now_ns() - since) / kMs)
               + " ms");
        r = kResultSuccess;
    }
    if (r != kResultSuccess) {
        // A stop asked while the engine was asked to start (a kernel host that does not answer).
        result->stopped = Stopping();
        return result->stopped ? std::string() : "cannot start I/O: " + DescribeResult(r);
    }

    // The file plays at its own rate and the recording keeps its own, the one its header says,
    // whatever rate the engine runs at by now: another client may have changed it since it was
    // read, and changes it whenever it likes.
    PlaybackCursor cursor(playing ? play : nullptr, playing ? play->rate() : 0);
    std::unique_ptr<RecordingWriter> writer;
    if (recording)
        writer = std::make_unique<RecordingWriter>(recorded, recorded->rate(), record_channels, record_frames);
    // What keeps a rate of its own while the engine runs at another (empty when nothing does).
    auto converted = [&]() -> std::string {
        const uint32_t now = Rate();
        std::string kept;
        if (playing && play->rate() && play->rate() != now)
            kept = "the file keeps its " + std::to_string(play->rate()) + " Hz";
        if (writer && writer->rate() != now)
            kept += (kept.empty() ? "the recording keeps its " : " and the recording its ")
                + std::to_string(writer->rate()) + " Hz";
        if (kept.empty())
            return {};
        if (!result->converted_rate)
            result->converted_rate = now;
        return kept + ", converted";
    };
    // The rate the engine started at is read anew: one no device runs at ends the run.
    if (std::string problem = RateProblem(Rate()); !problem.empty()) {
        m_client->stop();
        return problem;
    }
    if (const std::string kept = converted(); !kept.empty())
        Report("the engine's rate changed before the audio started: it runs at " + std::to_string(Rate()) + " Hz; "
               + kept);
    auto preroll = [&] {
        const uint64_t rate = Rate() ? Rate() : 48000;
        const uint64_t io = m_client->io_frames();
        return playing ? (kPrerollNs * rate / kSecond + io - 1) / io * io : 0;
    };
    uint64_t silence = preroll(); // output frames of silence before the file goes on
    uint64_t drain_until = 0;     // play only: the frame the head must pass before stopping
    uint64_t output_frame = 0;    // output frames handed to the engine (for dropout reports)
    uint64_t input_frame = 0;     // input frames read
    uint64_t unwritten = 0;       // input frames read since the recording last went to its sink
    uint64_t last_progress = m_clock.now_ns();
    uint64_t next_check = last_progress + kCheckNs;
    uint64_t next_ask = last_progress + kAskNs;
    std::vector<float> frame(record_channels, 0.0f);
    std::string error;
    bool file_failed = false; // the error is the recording's file's, not the engine's
    // Cycles the engine refused as too old (this client fell more than a buffer behind): one
    // line per stretch, once the client has caught up.
    uint64_t output_lost = 0;
    uint64_t input_lost = 0;
    auto report_loss = [&](bool lost, const char* what, uint32_t io, uint64_t* stretch) {
        if (lost) {
            *stretch += io;
        } else if (*stretch) {
            Report(std::to_string(*stretch) + " frames of " + what + " lost: the client fell behind the engine");
            *stretch = 0;
        }
    };

    // The rate the audio last moved at: the engine's information may already hold a new rate
    // when the interruption is noticed (a look at the engine refreshes it).
    uint32_t run_rate = Rate();
    // Times the hardware's streams lost time, as last reported (of the engine now used).
    uint32_t breaks_seen = m_client->discontinuities();

    // The engine was interrupted (`why`): wait for it to run again, then carry on where the file
    // and the recording stopped, and say so.
    auto recover = [&](int32_t why) {
        const uint64_t since = m_clock.now_ns();
        if (!Recover(why, result)) {
            error = "the engine did not come back: " + DescribeResult(why);
            return false;
        }
        if (!m_resumed) {
            SleepQuarterCycle(); // it ran on (input not recorded yet, say): nothing was lost
            return true;
        }
        // The engine came back: the run is not stuck, however little a storm of restarts lets it
        // move between them.
        last_progress = m_clock.now_ns();
        breaks_seen = m_client->discontinuities();
        silence = preroll();
        drain_until = 0;
        if (writer)
            writer->restart();
        if (std::string problem = RateProblem(Rate()); !problem.empty()) {
            error = problem;
            return false;
        }
        std::string line = std::string(m_replaced ? "the engine was replaced" : "the engine restarted") + ", "
            + std::to_string((m_clock.now_ns() - since) / kMs) + " ms without audio";
        if (Rate() != run_rate) {
            line += "; it now runs at " + std::to_string(Rate()) + " Hz";
            if (const std::string kept = converted(); !kept.empty())
                line += ": " + kept;
        }
        run_rate = Rate();
        if (playing)
            line += "; playback resumes at frame " + std::to_string(cursor.frame()) + " of the file";
        if (writer)
            line += "; the recording resumes at frame " + std::to_string(writer->written());
        Report(line);
        next_check = m_clock.now_ns() + kCheckNs;
        return true;
    };

    for (;;) {
        EngineClient& client = *m_client;
        const uint64_t rate = Rate() ? Rate() : 48000;
        const uint32_t io = client.io_frames();
        const bool want_output = playing && (!cursor.done() || (writer && !writer->full()));
        // A loop's recording goes on while the file plays (gaps make it end later than planned).
        const bool want_input = writer && (!writer->full() || (loop_tail_frames && playing && !cursor.done()));
        if (!want_output && !want_input) {
            uint64_t head = 0;
            if (!playing || recording || drain_until == 0 || (client.position(&head) && head >= drain_until))
                break;
        }
        if (m_stop && m_stop->load()) {
            result->stopped = true;
            break;
        }
        if (const uint32_t breaks = client.discontinuities(); breaks != breaks_seen) {
            // The bus lost time under the engine: what went out or came in about now may have
            // a gap or be shifted, and the client cannot tell which frames; it says where it is.
            breaks_seen = breaks;
            std::string line = "the hardware's streams lost time: the audio about here may have a gap";
            if (playing)
                line += "; playback is at frame " + std::to_string(cursor.frame()) + " of the file";
            if (writer)
                line += "; the recording is at frame " + std::to_string(writer->written());
            Report(line);
        }
        const uint64_t now = m_clock.now_ns();
        if (now - last_progress >= m_waitNs) {
            error = "timed out";
            break;
        }
        if (now >= next_check) {
            next_check = now + kCheckNs;
            const bool ask = now >= next_ask;
            if (ask)
                next_ask = now + kAskNs;
            r = ask ? client.check() : client.check_status();
            if (r != kResultSuccess) {
                if (!Interrupted(r)) {
                    error = "cannot read the engine: " + DescribeResult(r);
                    break;
                }
                if (!recover(r))
                    break;
                continue;
            }
        }

        const uint64_t half_ring = client.info().framesPerBuffer / 2;
        const uint64_t lead = client.output_lead();
        const uint64_t output_margin =
            std::min<uint64_t>(kOutputMarginNs * rate / kSecond, half_ring > lead + io ? half_ring - lead - io : 0);
        uint64_t head = 0;
        const bool output_due = want_output && client.ready() && client.position(&head)
            && head + lead + output_margin >= client.next_output_frame();
        const uint64_t input_reach = uint64_t(io) + client.info().inputSampleOffset;
        const uint64_t ring = client.info().framesPerBuffer;
        const uint64_t input_margin =
            std::min<uint64_t>(kInputMarginNs * rate / kSecond, ring > input_reach ? (ring - input_reach) / 4 : 0);
        const bool input_due = want_input && client.ready() && client.position(&head)
            && head >= client.next_input_frame() + input_reach + input_margin;
        if (output_due) {
            // Interleaved per stream; the file's channels run across the streams in order. The
            // cursor moves on only once the engine took the frames.
            cursor.mark();
            const bool was_done = cursor.done();
            const uint64_t silence_before = silence;
            for (size_t s = 0; s < client.output_stream_count(); ++s)
                std::memset(client.output_buffer(s), 0, size_t(io) * client.output_channels(s) * sizeof(float));
            for (uint32_t f = 0; f < io; ++f) {
                if (silence > 0) {
                    --silence;
                    continue;
                }
                if (cursor.done())
                    break;
                uint32_t first = 0;
                for (size_t s = 0; s < client.output_stream_count(); ++s) {
                    const uint32_t channels = client.output_channels(s);
                    float* buffer = client.output_buffer(s) + size_t(f) * channels;
                    for (uint32_t k = 0; k < channels; ++k)
                        buffer[k] = cursor.sample(first + k);
                    first += channels;
                }
                cursor.advance(uint32_t(rate));
            }
            // Input due as well goes to the engine with the output: one wake-up for both.
            r = client.write_output(input_due ? EngineClient::InputToo::Yes : EngineClient::InputToo::No);
            if (r == kResultSuccess || r == kResultIsoTooOld) {
                if (r == kResultIsoTooOld)
                    ++result->lost_cycles;
                report_loss(r == kResultIsoTooOld, "output", io, &output_lost);
                ReportDropout(*result, output_frame);
                output_frame += io;
                if (writer && loop_tail_frames && cursor.done() && !was_done)
                    writer->set_length(std::max(record_frames, writer->written() + loop_tail_frames));
                result->played = std::min<uint64_t>(cursor.frame(), playing ? play->frames() : 0);
                drain_until = client.next_output_frame() + io;
                last_progress = m_clock.now_ns();
                continue;
            }
            cursor.rewind();
            silence = silence_before;
            if (Interrupted(r) && recover(r))
                continue;
            if (error.empty())
                error = "output failed: " + DescribeResult(r);
            break;
        }
        if (input_due) {
            r = client.read_input();
            if (r == kResultSuccess || r == kResultIsoTooOld) {
                if (r == kResultIsoTooOld)
                    ++result->lost_cycles; // those frames are silence
                report_loss(r == kResultIsoTooOld, "input", io, &input_lost);
                ReportDropout(*result, input_frame);
                input_frame += io;
                if (loop_tail_frames && playing && !cursor.done())
                    writer->set_length(writer->written() + uint64_t(io) * (writer->rate() / rate + 1));
                for (uint32_t f = 0; f < io && !writer->full(); ++f) {
                    std::fill(frame.begin(), frame.end(), 0.0f);
                    uint32_t first = 0;
                    for (size_t s = 0; r == kResultSuccess && s < client.input_stream_count(); ++s) {
                        const uint32_t channels = client.input_channels(s);
                        const float* buffer = client.input_buffer(s) + size_t(f) * channels;
                        for (uint32_t k = 0; k < channels && first + k < record_channels; ++k)
                            frame[first + k] = buffer[k];
                        first += channels;
                    }
                    writer->push(frame.data(), uint32_t(rate));
                }
                unwritten += io;
                if (unwritten * kSecond >= kRecordingPieceNs * rate || writer->full()) {
                    unwritten = 0;
                    if (std::string written = writer->flush(); !written.empty()) {
                        error = written;
                        file_failed = true;
                        break;
                    }
                }
                result->recorded = writer->written();
                last_progress = m_clock.now_ns();
                continue;
            }
            if (Interrupted(r) && recover(r))
                continue;
            if (error.empty())
                error = "input failed: " + DescribeResult(r);
            break;
        }
        // Nothing is due: sleep until the head gets where the next I/O is due (as the engine's
        // time stamps tell); the look at the engine waits for that wake-up (at most a cycle
        // late), or has one of its own when no I/O time is known. Input that falls due less
        // than a cycle before output waits for it, so a cycle of both costs one wake-up: read up
        // to a cycle later, it is still well within the ring.
        uint64_t wake = UINT64_MAX;
        uint64_t output_at = 0;
        uint64_t input_at = 0;
        const bool placed = client.ready();
        const uint64_t ahead = lead + output_margin;
        const uint64_t next_output = client.next_output_frame();
        const bool output_known = want_output && placed
            && client.host_time_of_frame(next_output > ahead ? next_output - ahead : 0, &output_at);
        const bool input_known = want_input && placed
            && client.host_time_of_frame(client.next_input_frame() + input_reach + input_margin, &input_at);
        if (output_known)
            wake = std::min(wake, output_at);
        if (input_known && (!output_known || input_at + uint64_t(io) * kSecond / rate < output_at))
            wake = std::min(wake, input_at);
        if (!output_known && !input_known)
            wake = next_check;
        SleepUntil(wake, io);
    }
    // The engine's calls fail once a stop is asked and the kernel host does not answer in its
    // grace (ipc/StopRequest.h): the run was stopped, not failed.
    if (!error.empty() && !file_failed && Stopping()) {
        result->stopped = true;
        error.clear();
    }
    if (m_client) {
        result->late_output_cycles += m_client->late_output_cycles();
        m_client->stop();
    }
    if (writer) {
        if (std::string flushed = writer->flush(); !flushed.empty() && error.empty())
            error = flushed;
    }
    return error.empty() ? cursor.error() : error;
}

} // namespace zelkfw_audio
