// zelkfw-audio's commands as a user runs them against a kernel host with a loopback mixer: the
// loop's round-trip check, a recording to standard output or onto a full disk, and the engine's
// rate once a file of another rate has played.

#include "AudioProgramFixture.h"
#include "ChildProcess.h"
#include "SineWav.h"
#include "WavFileBytes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "UnusualSoundFiles.h"
#include "Wav.h"

using namespace std::chrono_literals;
using zelkfw_audio::WavAudio;

namespace {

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
