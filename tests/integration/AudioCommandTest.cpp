// zelkfw-audio's commands as a user runs them against a kernel host with a loopback mixer: the
// loop's round-trip check, a recording to standard output or onto a full disk, the engine's
// rate once a file of another rate has played, a recording whose engine changes rate under it,
// a mixer plugged in while a client starts, and an engine that reports a rate no device has.
// Where a client's start is to meet another client or the bus at one point, a relay between it
// and the kernel host holds its request there.

#include "AudioProgramFixture.h"
#include "ChildProcess.h"
#include "IOKitRelay.h"
#include "SineWav.h"
#include "WavFileBytes.h"
#include "WirePeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "UnusualSoundFiles.h"
#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::IOKitRelay;
using zelkfw_audio::WavAudio;

namespace {

// The frequency of the sine on `channel`, at the rate the file's header says: from the median
// distance between rising zero crossings, so that a gap in the audio moves no more than one.
double SineFrequency(const WavAudio& audio, uint32_t channel)
{
    std::vector<double> periods;
    double last = -1;
    for (uint64_t f = 1; f < audio.frames(); ++f) {
        const double a = audio.samples[size_t(f - 1) * audio.channels + channel];
        const double b = audio.samples[size_t(f) * audio.channels + channel];
        if (a < 0 && b >= 0) {
            const double at = double(f - 1) + -a / (b - a);
            if (last >= 0)
                periods.push_back(at - last);
            last = at;
        }
    }
    if (periods.empty())
        return 0;
    std::nth_element(periods.begin(), periods.begin() + std::ptrdiff_t(periods.size() / 2), periods.end());
    return audio.rate / periods[periods.size() / 2];
}

// The audio engines the kernel host publishes now, as a client finds them.
std::vector<uint32_t> Engines(testing_support::WirePeer& peer)
{
    testing_support::WirePeer::Reply reply;
    if (peer.call(iokit_wire::GetMatchingServices { { "ZelkFireWireAudioEngine", false, 0 } }, &reply) != 0)
        return {};
    iokit_wire::ServicesReply services;
    ipc::BodyReader reader(reply.payload);
    return iokit_wire::decode(reader, services) ? services.services : std::vector<uint32_t> {};
}

class AudioCommandTest : public testing_support::AudioProgramFixture {
protected:
    AudioCommandTest()
        : AudioProgramFixture("audio-command")
    {
    }

    // Runs zelkfw-audio through the shell, for what only a shell sets up (redirections, limits).
    testing_support::RunResult shell(const std::string& script, std::vector<std::string> args)
    {
        args.insert(args.begin(), { "/bin/sh", "-c", script, ZELKFW_AUDIO });
        return m_sandbox.run(args);
    }

    // A relay to the kernel host for zelkfw-audio started with `through`.
    std::unique_ptr<IOKitRelay> relay()
    {
        auto relay = std::make_unique<IOKitRelay>(path("relay.sock"), m_sandbox.socket());
        EXPECT_TRUE(relay->ok());
        return relay;
    }
    // zelkfw-audio, connected to the kernel host through `relay`.
    std::unique_ptr<ChildProcess> through(const IOKitRelay& relay, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { ZELKFW_AUDIO, "--socket", relay.path() };
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, m_sandbox.env());
    }

    // The engine's rate now, as a short recording finds it.
    uint32_t engine_rate()
    {
        const auto probe = audio({ "record", path("probe.wav"), "--seconds", "0.02" });
        EXPECT_EQ(probe.status, 0) << probe.err << probe.out;
        WavAudio recorded;
        EXPECT_EQ(zelkfw_audio::ReadWav(path("probe.wav"), &recorded), "");
        return recorded.rate;
    }
};

// A silent file proves nothing about the round trip: refused before anything is heard, without
// a kernel host.
TEST_F(AudioCommandTest, ACheckOfSilenceIsRefused)
{
    WavAudio silence = SineFromZero(48000, 0);
    silence.samples.assign(4800 * 2, 0);
    ASSERT_EQ(zelkfw_audio::WriteWav(path("silence.wav"), silence), "");
    const auto result = audio({ "loop", path("silence.wav"), path("out.wav"), "--check" });
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("silence from start to end"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    struct stat status {};
    EXPECT_NE(::stat(path("out.wav").c_str(), &status), 0);
}

// A sine that starts at 0 comes back unchanged, and is found so, even with no tail at all.
TEST_F(AudioCommandTest, ALoopCheckFindsAFileThatStartsSilentWithoutATail)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_EQ(zelkfw_audio::WriteWav(path("sine.wav"), SineFromZero(48000, 12000)), "");
    for (const char* tail : { "0", "0.5" }) {
        std::string runs;
        int status = -1;
        // A run the machine held up past the client's margins loses samples: tried again, 3 runs in all.
        for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
            const auto result = audio({ "loop", path("sine.wav"), path("out.wav"), "--check", "--tail", tail });
            status = result.status;
            runs += result.out + result.err;
        }
        EXPECT_EQ(status, 0) << "--tail " << tail << ": " << runs;
        EXPECT_NE(runs.find("round trip: bit-exact, 24000 samples"), std::string::npos) << runs;
    }
}

// "-" sends the WAV file to standard output, which must then hold the file alone: the summary
// goes to standard error. A pipe cannot take a WAV file, whose header comes last: refused first.
TEST_F(AudioCommandTest, ARecordingToStandardOutputIsTheWholeOutput)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    const auto recorded = shell("exec \"$0\" record - --seconds 0.1 > \"$1\"", { path("stdout.wav") });
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    EXPECT_NE(recorded.err.find("rate_hz=48000 "), std::string::npos) << recorded.err;
    const std::string file = Contents(path("stdout.wav"));
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(Le32(file, 40), 4800u * 2 * 3) << "data chunk size";
    EXPECT_EQ(file.size(), 44u + 4800u * 2 * 3) << "bytes after the WAV file";
    WavAudio wav;
    EXPECT_EQ(zelkfw_audio::ReadWav(path("stdout.wav"), &wav), "");
    EXPECT_EQ(wav.frames(), 4800u);

    const auto piped = audio({ "record", "-", "--seconds", "0.1" });
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("standard output: it is not a file"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("running at"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.out, "");
}

// Files are judged before anything is heard or captured, and without a kernel host: a recording
// to standard output whose WAV header could not go back to the file's start (opened for
// appending, or already written to) is refused with the reason, the file left as it was; a
// streamed file to play is not refused for its size (a 9 GiB RF64 take, sparse here: the run gets
// as far as asking for the kernel host).
TEST_F(AudioCommandTest, FilesAreJudgedBeforeTheEngineByWhereTheHeaderGoesNotBySize)
{
    std::ofstream(path("old.wav"), std::ios::binary) << "an older take\n";
    ASSERT_EQ(testing_support::WriteSparseRf64(path("nine-gib.rf64"), uint64_t(9) << 30), "");
    const struct {
        const char* name;
        std::string script; // $1 is the file
        std::string file;
        const char* message;
        const char* left;   // the file afterwards (null: not looked at)
    } cases[] = {
        { "appending", "exec \"$0\" record - --seconds 0.1 >> \"$1\"", path("old.wav"),
          "standard output: it is opened for appending (>>)", "an older take\n" },
        { "not at the start", "{ printf 'before '; exec \"$0\" record - --seconds 0.1; } > \"$1\"", path("late.wav"),
          "standard output: it is not at the start of its file", "before " },
        { "9 GiB", "exec \"$0\" play \"$1\"", path("nine-gib.rf64"), "no kernel host at", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = shell(c.script, { c.file });
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("larger than"), std::string::npos) << result.err;
        if (c.left) {
            EXPECT_EQ(Contents(c.file), c.left);
        }
    }
}

// A disk that fills up mid-recording (a file size limit here, as a user's `ulimit -f` sets it,
// with SIGXFSZ at its default action: the write that crosses it is cut short, the next fails):
// status 1 with the reason, and the file holds whole frames, as many as its header declares and
// the summary reports. For a recording and for a loop alike.
TEST_F(AudioCommandTest, ARecordingOntoAFullDiskKeepsWholeFrames)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_EQ(zelkfw_audio::WriteWav(path("in.wav"), SineFromZero(48000, 5 * 48000)), "");
    const std::string out = path("full.wav");
    // 44 header bytes and 299,956 of audio: 49,992 frames and 4 bytes of the next.
    const struct {
        const char* command;
        std::vector<std::string> args;
    } runs[] = {
        { "record", { "record", out, "--seconds", "5" } },
        { "loop", { "loop", path("in.wav"), out } },
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.command);
        ::unlink(out.c_str());
        std::vector<std::string> args = { "prlimit", "--fsize=300000", "--", ZELKFW_AUDIO };
        args.insert(args.end(), run.args.begin(), run.args.end());
        args[0] = testing_support::program_on_path("prlimit");
        const auto recorded = m_sandbox.run(args);
        EXPECT_EQ(recorded.status, 1) << recorded.err;
        EXPECT_NE(recorded.err.find("File too large"), std::string::npos) << recorded.err;
        const std::string file = Contents(out);
        ASSERT_GE(file.size(), 44u);
        const uint32_t data_bytes = Le32(file, 40);
        EXPECT_EQ(data_bytes % 6, 0u) << "a partial frame in the data chunk";
        EXPECT_EQ(file.size(), 44u + data_bytes) << "bytes after the data chunk";
        WavAudio wav;
        ASSERT_EQ(zelkfw_audio::ReadWav(out, &wav), "");
        EXPECT_GT(wav.frames(), 0u);
        EXPECT_NE(recorded.out.find("recorded_frames=" + std::to_string(wav.frames()) + " "), std::string::npos)
            << recorded.out << "the file holds " << wav.frames() << " frames";
    }
}

// Playing (or looping) a file of another rate switches the engine for every client while it
// plays; afterwards the engine runs at its former rate again. A rate asked for with --rate stays.
TEST_F(AudioCommandTest, AFileOfAnotherRateLeavesTheEngineAtItsRate)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_EQ(engine_rate(), 48000u);
    ASSERT_EQ(zelkfw_audio::WriteWav(path("cd.wav"), SineFromZero(44100, 4410)), "");
    ASSERT_EQ(zelkfw_audio::WriteWav(path("studio.wav"), SineFromZero(48000, 4800)), "");

    const auto played = audio({ "play", path("cd.wav") });
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.out.find("rate_hz=44100 "), std::string::npos) << played.out;
    EXPECT_EQ(engine_rate(), 48000u) << played.err;

    const auto asked = audio({ "record", path("asked.wav"), "--seconds", "0.02", "--rate", "44100" });
    EXPECT_EQ(asked.status, 0) << asked.err;
    EXPECT_EQ(engine_rate(), 44100u);

    const auto looped = audio({ "loop", path("studio.wav"), path("looped.wav"), "--tail", "0" });
    EXPECT_EQ(looped.status, 0) << looped.err;
    EXPECT_NE(looped.out.find("rate_hz=48000 "), std::string::npos) << looped.out;
    EXPECT_EQ(engine_rate(), 44100u) << looped.err;
}

} // namespace

namespace {

// When the engine's rate changes under a take, and what the take must say and hold.
struct RateChange {
    const char* name;
    const char* mixers;
    std::vector<std::string> args; // the take: OUT is take.wav, a loop plays sine.wav
    bool as_it_starts;             // the change comes between the take's reading the rate and its start
    int status;
    std::string says;              // on standard error, or standard output for a loop's check
    uint64_t frames;               // the take's length at its header's rate (0: not checked)
};

// A take holds the rate its header says. Another client switches the engine from 48000 to 44100
// Hz (and leaves it there) as the take starts, its first buffer held back by the relay, or once
// it records: the take says so naming both rates and goes on converting, so that the mixer's
// 375 Hz sine on input 1 measures 375 Hz at the header's rate (unconverted audio under that
// header measures 408 Hz). A loop's check cannot compare converted audio and says why.
TEST_F(AudioCommandTest, ATakeKeepsItsHeadersRateWhenTheEngineChangesUnderIt)
{
    const std::string take = path("take.wav");
    const std::string sine = path("sine.wav");
    ASSERT_EQ(zelkfw_audio::WriteWav(sine, SineFromZero(48000, 48000)), "");
    const RateChange cases[] = {
        { "record, as it starts", "zelk-i", { "record", take, "--seconds", "2" }, true, 0,
          "the engine's rate changed before the audio started: it runs at 44100 Hz; the recording keeps its 48000 Hz, "
          "converted",
          96000 },
        { "record, while it records", "zelk-i", { "record", take, "--seconds", "3" }, false, 0,
          "it now runs at 44100 Hz: the recording keeps its 48000 Hz, converted", 144000 },
        { "loop --check, as it starts", "zelk-i+loopback", { "loop", sine, take, "--check", "--tail", "0.5" }, true, 1,
          "round trip: not checked: the engine ran at 44100 Hz for part of the run, and " + take
              + " keeps its 48000 Hz converted, so it cannot hold " + sine + " sample for sample",
          0 },
    };
    for (const RateChange& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_host(c.mixers));
        ::unlink(take.c_str());
        std::unique_ptr<IOKitRelay> relay = this->relay();
        if (c.as_it_starts) {
            relay->hold([](const IOKitRelay::Request& r) {
                return r.kind == iokit_wire::kCallMethod && r.selector == zelk_audio::kSelectorRegisterBuffer;
            });
        }
        std::unique_ptr<ChildProcess> client = through(*relay, c.args);
        if (c.as_it_starts) {
            ASSERT_TRUE(relay->wait_held(30s)) << client->err();
        } else {
            ASSERT_TRUE(client->wait_for_stderr("running at 48000 Hz", 30s)) << client->err();
            WavAudio partial;
            for (int look = 0; look < 600 && (zelkfw_audio::ReadWav(take, &partial) != "" || partial.frames() == 0);
                 ++look)
                std::this_thread::sleep_for(20ms);
            ASSERT_GT(partial.frames(), 0u) << client->err();
        }
        const auto other = audio({ "record", path("other.wav"), "--seconds", "0.02", "--rate", "44100" });
        ASSERT_EQ(other.status, 0) << other.err;
        relay->release();
        EXPECT_EQ(client->wait(60s), c.status) << client->out() << client->err();
        const std::string said = c.status == 0 ? client->err() : client->out();
        EXPECT_NE(said.find(c.says), std::string::npos) << client->out() << client->err();

        WavAudio recorded;
        ASSERT_EQ(zelkfw_audio::ReadWav(take, &recorded), "");
        EXPECT_EQ(recorded.rate, 48000u);
        if (c.frames) {
            EXPECT_EQ(recorded.frames(), c.frames);
            EXPECT_NEAR(SineFrequency(recorded, 0), 375.0, 3.0) << client->err();
        }
    }
}

// Mixers plugged in make the driver replace its engine. One plugged in while a client starts,
// its request held at each step of the start until the engine it opened has gone, is waited for
// as --wait says: the client follows the replacement to the next engine, as a running one does,
// and records; nothing says a device left.
TEST_F(AudioCommandTest, AMixerPluggedInAsAClientStartsIsWaitedFor)
{
    using Request = IOKitRelay::Request;
    const std::string take = path("take.wav");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<std::function<bool(const Request&)>()> held; // a new hold for each run
        uint32_t rate;
    };
    const Case cases[] = {
        { "opening the engine", { "record", take, "--seconds", "0.5" },
          [] { return [](const Request& r) { return r.kind == iokit_wire::kCallMethod; }; }, 48000 },
        { "waiting for its streams", { "record", take, "--seconds", "0.5" },
          [] {
              return [mapped = false](const Request& r) mutable {
                  mapped = mapped
                      || (r.kind == iokit_wire::kMapMemory && r.memory_type == zelk_audio::kMemoryTypeStatus);
                  return mapped && r.kind == iokit_wire::kCallMethod
                      && r.selector == zelk_audio::kSelectorGetEngineInfo;
              };
          },
          48000 },
        { "changing its rate", { "record", take, "--seconds", "0.5", "--rate", "44100" },
          [] {
              return [](const Request& r) {
                  return r.kind == iokit_wire::kCallMethod && r.selector == zelk_audio::kSelectorSetStreamFormat;
              };
          },
          44100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_host());
        ::unlink(take.c_str());
        testing_support::WirePeer peer(m_sandbox.socket());
        const std::vector<uint32_t> before = Engines(peer);
        ASSERT_EQ(before.size(), 1u);
        std::unique_ptr<IOKitRelay> relay = this->relay();
        relay->hold(c.held());
        std::unique_ptr<ChildProcess> client = through(*relay, c.args);
        ASSERT_TRUE(relay->wait_held(30s)) << client->err();
        const auto plugged = m_sandbox.run({ ZELKFW_SIM, "plug", "zelk-i" });
        ASSERT_EQ(plugged.status, 0) << plugged.err;
        // The engine the client opened has gone, and the next one is there.
        std::vector<uint32_t> now;
        for (int look = 0; look < 1000; ++look) {
            now = Engines(peer);
            if (!now.empty() && std::find(now.begin(), now.end(), before[0]) == now.end())
                break;
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(!now.empty() && now[0] != before[0]) << "the engine was not replaced";
        relay->release();
        EXPECT_EQ(client->wait(60s), 0) << client->out() << client->err();
        EXPECT_EQ(client->err().find("left"), std::string::npos) << client->err();
        WavAudio recorded;
        ASSERT_EQ(zelkfw_audio::ReadWav(take, &recorded), "");
        EXPECT_EQ(recorded.rate, c.rate);
        EXPECT_EQ(recorded.frames(), uint64_t(c.rate / 2));
    }
}

// A restart after a mixer was plugged in builds the engine's inputs first: an engine that shows
// its inputs alone for a while (the relay hides its later streams from the first answers) is
// still settling for a client that plays, which waits for its outputs as --wait says and plays.
TEST_F(AudioCommandTest, AnEngineShowingItsInputsBeforeItsOutputsIsWaitedForByPlay)
{
    ASSERT_NO_FATAL_FAILURE(start_host("zelk-i+loopback"));
    ASSERT_EQ(zelkfw_audio::WriteWav(path("in.wav"), SineFromZero(48000, 4800)), "");
    std::unique_ptr<IOKitRelay> relay = this->relay();
    // More answers than a client takes to open the engine and look at it settled: the input
    // stream comes first, so one stream shown is the inputs alone.
    // (The relay copies the rewrite for each answer: the count is shared.)
    auto answers = std::make_shared<std::atomic<int>>(0);
    relay->rewrite_engine_info([answers](zelk_audio::EngineInfo& info) {
        if (++*answers <= 16 && info.streamCount > 1)
            info.streamCount = 1;
    });
    std::unique_ptr<ChildProcess> client = through(*relay, { "play", path("in.wav") });
    EXPECT_EQ(client->wait(60s), 0) << client->out() << client->err();
    EXPECT_EQ(client->err().find("outputs"), std::string::npos) << client->err();
}

// A rate asked for takes effect with the driver's restart. A client that looks at the engine again
// only once that restart is over (its look held by the relay until another client finds the
// engine settled at the new rate) takes the restart as done, instead of waiting for another.
TEST_F(AudioCommandTest, ARateChangeWhoseRestartEndsBeforeTheClientLooksAgainIsTakenAsDone)
{
    ASSERT_NO_FATAL_FAILURE(start_host("zelk-i"));
    const std::string take = path("take.wav");
    std::unique_ptr<IOKitRelay> relay = this->relay();
    relay->hold([asked = false](const IOKitRelay::Request& r) mutable {
        asked = asked || (r.kind == iokit_wire::kCallMethod && r.selector == zelk_audio::kSelectorSetStreamFormat);
        return asked && r.kind == iokit_wire::kCallMethod && r.selector == zelk_audio::kSelectorGetEngineInfo;
    });
    std::unique_ptr<ChildProcess> client
        = through(*relay, { "record", take, "--seconds", "0.5", "--rate", "44100", "--wait", "3" });
    ASSERT_TRUE(relay->wait_held(30s)) << client->err();
    // The restart has begun; a client that finds the engine settled after that saw it end.
    ASSERT_TRUE(m_sandbox.host().wait_for_stderr("RestartStreaming (sr 44100", 30s)) << m_sandbox.host().err();
    EXPECT_EQ(engine_rate(), 44100u);
    relay->release();
    EXPECT_EQ(client->wait(60s), 0) << client->out() << client->err();
    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(take, &recorded), "") << client->err();
    EXPECT_EQ(recorded.rate, 44100u);
    EXPECT_EQ(recorded.frames(), 22050u);
}

// A rate the engine reports is the host's answer, not the user's value: one no device runs at
// fails the run (status 1, saying so) before anything is recorded, and is no usage error.
TEST_F(AudioCommandTest, AnEngineRateNoDeviceRunsAtIsAFailureNotAUsageError)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    const std::string out = path("out.wav");
    const struct {
        uint32_t rate;
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        { 0xFFFFFFFFu, { "record", out, "--seconds", "1" }, "the engine reports a sample rate of 4294967295 Hz" },
        { 0xFFFFFFFFu, { "record", out }, "the engine reports a sample rate of 4294967295 Hz" },
        { 0, { "record", out, "--seconds", "1" }, "the engine reports no sample rate" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::unique_ptr<IOKitRelay> relay = this->relay();
        const uint32_t rate = c.rate;
        relay->rewrite_engine_info([rate](zelk_audio::EngineInfo& info) { info.sampleRateWhole = rate; });
        std::unique_ptr<ChildProcess> client = through(*relay, c.args);
        EXPECT_EQ(client->wait(60s), 1) << client->err();
        EXPECT_NE(client->err().find(c.says), std::string::npos) << client->err();
        EXPECT_EQ(client->err().find("--help"), std::string::npos) << client->err();
        struct stat status {};
        EXPECT_NE(::stat(out.c_str(), &status), 0) << "a recording was left";
    }
}

} // namespace
