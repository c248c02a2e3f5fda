// zelkfw-audio: a Core Audio client of the driver's engine in zelkfw-kerneld. Plays a sound file,
// records a WAV file, or both at once (the round trip through a loopback mixer).
//
// Files are checked before the engine is touched: a file that cannot be played, or a recording
// that could not be written, ends the program before anything is heard or captured. A recording
// is streamed into its file, whose header is kept up to date; SIGINT or SIGTERM end a run early
// with the file complete up to then.

#include <zelk_audio/EngineTransport.h>
#include <zelk_audio/IOKitEngineTransport.h>

#include <iokit/KernelHostCheck.h>
#include <ipc/SocketPath.h>
#include <ipc/StopRequest.h>
#include <zelk/cli/CommandLine.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "AudioSession.h"
#include "EngineResultText.h"
#include "RoundTripCheck.h"
#include "WavReader.h"
#include "WavWriter.h"

namespace {

using zelk::cli::kExitFailure;
using zelk::cli::kExitSuccess;
using zelkfw_audio::AudioSession;
using zelkfw_audio::SessionResult;
using zelkfw_audio::WavReader;
using zelkfw_audio::WavWriter;

constexpr const char* kEngineClass = "ZelkFireWireAudioEngine";
constexpr uint64_t kSecond = 1000000000ull;
constexpr uint32_t kRecordBits = 24;

void say(const std::string& text)
{
    std::fprintf(stderr, "zelkfw-audio: %s\n", text.c_str());
}

int fail(const std::string& text)
{
    say(text);
    return kExitFailure;
}

// Whether two paths name the same existing file.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev
        && first.st_ino == second.st_ino;
}

// The summary goes to `to`: standard output, or standard error while the recording goes to
// standard output.
void report(const SessionResult& r, uint32_t rate, std::FILE* to)
{
    std::fprintf(to, "rate_hz=%u played_frames=%llu recorded_frames=%llu late_output_cycles=%llu lost_cycles=%llu "
                     "engine_restarts=%llu\n",
                 rate, static_cast<unsigned long long>(r.played), static_cast<unsigned long long>(r.recorded),
                 static_cast<unsigned long long>(r.late_output_cycles), static_cast<unsigned long long>(r.lost_cycles),
                 static_cast<unsigned long long>(r.engine_restarts));
    std::fflush(to);
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // SIGINT, SIGTERM and SIGHUP end the run in order from the first line on (the engine's rate
    // put back, the recording complete), also while the program waits for the kernel host.
    ipc::StopRequest::catch_signals();
    std::string socket_path = ipc::kernel_socket_path();
    double wait_s = 20;
    double seconds = 0;
    double tail = 1;
    uint32_t channels = 2;
    uint32_t rate = 0;
    std::string in_path;
    std::string out_path;

    CLI::App app { "A Core Audio client of the driver's engine: plays a sound file, records a WAV file, or\n"
                   "both from the same start. Results go to standard output, progress and warnings to\n"
                   "standard error. SIGINT (Ctrl-C), SIGTERM or SIGHUP end a run early, with the\n"
                   "recording complete up to then; the exit status is then 130, 143 or 129 (0 for a\n"
                   "recording without --seconds, which runs until interrupted)." };
    zelk::cli::configure(app, "zelkfw-audio");
    app.require_subcommand(1, 1);
    CLI::Option* socket_option
        = app.add_option("--socket", socket_path,
                         std::string("the kernel host's socket (default: ") + ipc::kKernelSocketDefaults + ")")
              ->type_name("PATH");
    app.add_option("--wait", wait_s, "how long to wait for the engine and its streams, and for it to come back after the bus changed, 0 to 3600 (default 20)")
        ->type_name("S")
        ->check(zelk::cli::finite_range(0, 3600, "seconds"));

    CLI::App* play = app.add_subcommand("play", "play a sound file (WAV and others; integer PCM of 8 to 32 bits, or float)\n"
                                                "at its rate and level, as 24-bit samples: 32-bit samples lose their low\n"
                                                "8 bits, float samples are rounded, and clipped beyond full scale (+-1.0;\n"
                                                "a warning counts them)");
    play->add_option("FILE", in_path, "the file to play")->required();
    CLI::App* record = app.add_subcommand("record", "record a 24-bit WAV file at the engine's rate");
    record->add_option("FILE", out_path, "the file to write, - for standard output (the summary then goes to\n"
                                         "standard error)")->required();
    CLI::Option* seconds_option =
        record->add_option("--seconds", seconds, "record N seconds (default: until interrupted)")
            ->type_name("N")
            ->check(zelk::cli::positive_finite(1e7, "seconds"));
    record->add_option("--channels", channels, "record input channels 1 to C (default 2)")
        ->type_name("C")
        ->check(zelk::cli::whole_number(1, 1024));
    record->add_option("--rate", rate, "ask the engine for rate R first (Hz)")
        ->type_name("R")
        ->check(zelk::cli::whole_number(1, zelkfw_audio::kMaxRateHz));
    CLI::App* loop = app.add_subcommand("loop", "play IN and record OUT from the same start, with IN's channel count");
    loop->add_option("IN", in_path, "the file to play")->required();
    loop->add_option("OUT", out_path, "the 24-bit WAV file to write")->required();
    bool check = false;
    loop->add_flag("--check", check, "then say whether OUT holds IN sample for sample, as far as the device carries\n"
                                     "it (24 bits; status 1 when not): \"bit-exact\" when every sample came back\n"
                                     "whole; \"exact to 24 bits\" when the low 8 bits of 32-bit samples were not\n"
                                     "carried, or float samples were rounded to 24 bits. Float samples beyond full\n"
                                     "scale are played clipped, so OUT does not hold them (status 1). IN is placed in\n"
                                     "OUT by its first frames that are not silence, so IN must not be silence\n"
                                     "throughout");
    loop->add_option("--tail", tail, "go on recording S seconds after the last of IN can have come back through the\n"
                                     "mixer (OUT always gets the whole round trip; the tail is room for gaps), 0 to\n"
                                     "3600 (default 1)")
        ->type_name("S")
        ->check(zelk::cli::finite_range(0, 3600, "seconds"));
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;
    if (socket_path.empty())
        return zelk::cli::usage_error(app, "--socket: the path is empty");
    // A socket named on the command line is trusted as one named by $ZELKFW_KERNEL_SOCKET is; the
    // default one only in a folder of this user's alone (ipc/SocketTrust.h).
    if (*socket_option)
        ::setenv("ZELKFW_KERNEL_SOCKET", socket_path.c_str(), 1);
    const bool playing = *play || *loop;
    const bool recording = *record || *loop;
    if (*loop && same_file(in_path, out_path))
        return zelk::cli::usage_error(*loop, "loop: IN and OUT are the same file");
    // "-" writes the recording to standard output (libsndfile's name for it); results then go to
    // standard error, so that nothing follows the file.
    const bool to_stdout = recording && out_path == "-";
    std::FILE* const results = to_stdout ? stderr : stdout;
    if (to_stdout && check)
        return zelk::cli::usage_error(*loop, "--check: OUT is standard output, which cannot be read back");

    // Files first: nothing is heard or captured for a run that cannot complete.
    std::unique_ptr<WavReader> input;
    if (playing) {
        std::string error;
        std::vector<std::string> warnings;
        input = WavReader::open(in_path, &error, &warnings);
        if (!input)
            return fail(error);
        for (const std::string& warning : warnings)
            say("warning: " + warning);
        bool sound = false;
        if (check) {
            if (std::string error = zelkfw_audio::HasSound(in_path, &sound); !error.empty())
                return fail(error);
            if (!sound)
                return fail("--check: " + in_path + " is silence from start to end; a round trip of silence cannot "
                            "be told from no audio at all");
        }
    }
    if (recording) {
        if (std::string error = WavWriter::check_writable(out_path); !error.empty())
            return fail(error);
    }

    // A stop asked before the run began: nothing was recorded, and a rate changed for the file is
    // put back as the run's own end does.
    auto stopped_before_run = [&]() {
        const int signal = ipc::StopRequest::signal();
        say(std::string("stopped by ") + ipc::StopRequest::signal_name(signal) + " before the engine ran; nothing was "
            + (recording ? "recorded" : "played"));
        return *record && !*seconds_option ? kExitSuccess : 128 + signal;
    };
    zelk_audio::SteadyHostClock clock;
    std::string error;
    // The kernel host must answer at once; its engine appears once it has a device.
    if (!iokit::kernel_host_answers(&error))
        return ipc::StopRequest::requested() ? stopped_before_run() : fail(error);
    // The engine of the moment: the driver publishes a new one when mixers come or go.
    auto open_engine = [](std::unique_ptr<zelk_audio::EngineTransport>* transport) {
        std::unique_ptr<zelk_audio::IOKitEngineTransport> opened;
        const int32_t result = zelk_audio::IOKitEngineTransport::open(kEngineClass, &opened);
        *transport = std::move(opened);
        return result;
    };
    auto report_gap = [](const std::string& line) {
        std::fprintf(stderr, "zelkfw-audio: %s\n", line.c_str());
        std::fflush(stderr);
    };
    AudioSession session(open_engine, clock, report_gap);
    session.set_stop_flag(&ipc::StopRequest::flag());
    session.set_directions(playing, recording);
    const uint32_t wanted = playing ? input->rate() : rate;
    // The engine's rate is every client's: a file's rate holds only while it plays, however the
    // run ends from here on. Only a rate the user asked for (record --rate) stays.
    struct RateRestorer {
        RateRestorer(AudioSession& session, uint64_t limit_ns) : session(session), limit_ns(limit_ns) { }
        RateRestorer(const RateRestorer&) = delete;
        RateRestorer& operator=(const RateRestorer&) = delete;
        AudioSession& session;
        uint64_t limit_ns;
        ~RateRestorer()
        {
            uint32_t restored = 0;
            if (std::string error = session.RestoreRate(limit_ns, &restored); !error.empty())
                say("warning: the engine's rate was not put back: " + error);
            else if (restored)
                say("the engine runs at " + std::to_string(restored) + " Hz again");
        }
    };
    std::optional<RateRestorer> restore_rate;
    if (playing)
        restore_rate.emplace(session, uint64_t(wait_s * kSecond));
    ipc::StopRequest::test_point("engine-wait");
    if (std::string prepared = session.Prepare(wanted, uint64_t(wait_s * kSecond)); !prepared.empty())
        return ipc::StopRequest::requested() ? stopped_before_run() : fail(prepared);
    ipc::StopRequest::test_point("rate-changed");
    // The recording's one rate, its header's: should the engine's change from here on, the
    // session converts to it.
    const uint32_t engine_rate = session.Rate();
    if (playing && input->channels() > session.OutputChannels())
        return fail(in_path + " has " + std::to_string(input->channels()) + " channels; the engine has "
                    + std::to_string(session.OutputChannels()) + " outputs");

    uint64_t record_frames = 0;
    uint32_t record_channels = 0;
    // A loop records until the last of the file can have come back, and --tail beyond that.
    const uint64_t loop_tail_frames = *loop ? uint64_t(std::llround(tail * engine_rate)) + session.EchoFrames() : 0;
    if (*record) {
        record_channels = channels;
        if (record_channels > session.InputChannels())
            return fail("the engine has " + std::to_string(session.InputChannels()) + " input channels; --channels "
                        + std::to_string(record_channels) + " asked for more");
        const uint64_t most = WavWriter::max_frames(record_channels, kRecordBits);
        if (*seconds_option) {
            const double frames = std::round(seconds * engine_rate);
            if (frames < 1)
                return zelk::cli::usage_error(*record, "--seconds: shorter than one frame at " + std::to_string(engine_rate) + " Hz");
            if (frames > double(most))
                return zelk::cli::usage_error(*record, "--seconds: a WAV file of " + std::to_string(record_channels)
                        + " channels at " + std::to_string(engine_rate) + " Hz holds at most "
                        + std::to_string(most / engine_rate) + " seconds");
            record_frames = uint64_t(frames);
        } else {
            record_frames = most;
        }
    } else if (*loop) {
        record_channels = input->channels();
        if (record_channels > session.InputChannels())
            return fail(in_path + " has " + std::to_string(record_channels) + " channels; the engine has "
                        + std::to_string(session.InputChannels()) + " inputs to record them from");
        record_frames = input->frames() + loop_tail_frames;
        if (record_frames > WavWriter::max_frames(record_channels, kRecordBits))
            return fail("the recording would not fit in a WAV file: " + in_path + " is too long");
    }

    std::unique_ptr<WavWriter> output;
    if (recording) {
        output = WavWriter::create(out_path, engine_rate, record_channels, kRecordBits, &error);
        if (!output)
            return fail(error);
    }

    // Writes the recording as it comes.
    class FileSink final : public zelkfw_audio::FrameSink {
    public:
        FileSink(WavWriter& writer, uint32_t rate) : m_writer(writer), m_rate(rate) { }
        uint32_t rate() const override { return m_rate; }
        std::string write(const int32_t* samples, uint64_t frames) override { return m_writer.write(samples, frames); }

    private:
        WavWriter& m_writer;
        uint32_t m_rate; // the file's header says it
    };
    // Reads the played file as it goes.
    class FileSource final : public zelkfw_audio::FrameSource {
    public:
        explicit FileSource(WavReader& reader) : m_reader(reader) { }
        uint32_t rate() const override { return m_reader.rate(); }
        uint32_t channels() const override { return m_reader.channels(); }
        uint64_t frames() const override { return m_reader.frames(); }
        uint64_t read(int32_t* samples, uint64_t frames) override { return m_reader.read(samples, frames); }
        std::string error() const override { return m_reader.error(); }

    private:
        WavReader& m_reader;
    };
    std::optional<FileSink> sink;
    std::optional<FileSource> source;
    if (output)
        sink.emplace(*output, engine_rate);
    if (input)
        source.emplace(*input);

    const uint64_t frame_rate = engine_rate;
    // A dropout lasts many cycles: one warning as it starts, then at most one a second.
    std::optional<std::chrono::steady_clock::time_point> last_warning;
    session.set_dropout_listener([&](const zelkfw_audio::Dropout& dropout) {
        const auto now = std::chrono::steady_clock::now();
        if (last_warning && now - *last_warning < std::chrono::seconds(1))
            return;
        last_warning = now;
        say("warning: dropout at " + seconds_text(double(dropout.frame) / double(frame_rate)) + ": "
            + std::to_string(dropout.late_output_cycles) + " late output cycles, "
            + std::to_string(dropout.lost_cycles) + " lost cycles so far (lost cycles are silence)");
    });
    std::string what = "running at " + std::to_string(engine_rate) + " Hz";
    if (playing)
        what += ", playing " + in_path;
    if (recording)
        what += std::string(playing ? " and" : ",") + " recording " + std::to_string(record_channels)
            + " channels into " + out_path + (*record && !*seconds_option ? " until interrupted" : "");
    say(what);

    SessionResult result;
    std::string run_error = session.Run(source ? &*source : nullptr, record_frames, record_channels,
                                              sink ? &*sink : nullptr, &result,
                                        loop_tail_frames);
    if (output)
        result.recorded = output->frames(); // what the file holds, also after a failed write
    // Samples that could not be played at their level.
    if (const std::string lost = input ? zelkfw_audio::LevelLosses(input->narrowing(), in_path) : ""; !lost.empty())
        say("warning: " + lost);
    report(result, engine_rate, results);
    if (!run_error.empty()) {
        // The engine goes with the kernel host or the last device: say that, not only what the
        // last call answered. A host that left a request of the run unanswered is not waited for
        // a second time.
        std::unique_ptr<zelk_audio::IOKitEngineTransport> probe;
        if (std::string gone; !iokit::kernel_host_answers(&gone, iokit::AfterSilence::no_second_wait))
            run_error = gone + " (" + run_error + ")";
        else if (zelk_audio::IOKitEngineTransport::open(kEngineClass, &probe) == zelk_audio::kResultNotFound)
            run_error = "the device has left the bus, and no audio engine remains (" + run_error + ")";
    }
    if (output) {
        if (std::string closed = output->close(); !closed.empty())
            return fail(closed);
        if (result.recorded == 0 && !run_error.empty() && !to_stdout) {
            // The run failed before capturing anything: no empty file left behind.
            ::unlink(out_path.c_str());
        } else {
            say("recorded " + seconds_text(double(result.recorded) / double(frame_rate)) + " into " + out_path);
        }
    }
    if (!run_error.empty())
        return fail(run_error);
    if (check && !result.stopped && result.converted_rate) {
        // Converted audio never comes back sample for sample: no comparison could tell a fault.
        std::printf("round trip: not checked: the engine ran at %u Hz for part of the run, and %s keeps its %u Hz "
                    "converted, so it cannot hold %s sample for sample\n",
                    result.converted_rate, out_path.c_str(), engine_rate, in_path.c_str());
        return kExitFailure;
    }
    if (check && !result.stopped) {
        zelkfw_audio::RoundTripCheck outcome;
        if (std::string compared = zelkfw_audio::CheckRoundTrip(in_path, out_path, &outcome); !compared.empty())
            return fail("cannot check the round trip: " + compared);
        std::printf("%s\n", zelkfw_audio::RoundTripSummary(outcome, in_path, out_path, engine_rate).c_str());
        if (!outcome.holds_file())
            return kExitFailure;
    }
    if (result.stopped) {
        const int signal = ipc::StopRequest::signal();
        say(std::string("stopped by ") + ipc::StopRequest::signal_name(signal));
        if (*record && !*seconds_option)
            return kExitSuccess;
        return 128 + signal;
    }
    return kExitSuccess;
}
