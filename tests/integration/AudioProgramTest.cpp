// zelkfw-audio as a user runs it against bad inputs, without and with a kernel host: every bad
// file or value gets a sentence and a nonzero status before anything is played or recorded, a
// file that still plays gets a warning, and a recording ended by a signal is a valid WAV file
// holding what was captured.

#include "AudioProgramFixture.h"
#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "UnusualSoundFiles.h"
#include "Wav.h"
#include "WavBytes.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;
using zelkfw_audio::WavAudio;

namespace {

// A 24-bit PCM WAV header for `frames` frames, its data size field saying `declared_bytes`.
std::string WavHeader(uint32_t channels, uint32_t rate, uint32_t declared_bytes)
{
    auto le32 = [](uint32_t v) { return std::string { char(v), char(v >> 8), char(v >> 16), char(v >> 24) }; };
    auto le16 = [](uint16_t v) { return std::string { char(v), char(v >> 8) }; };
    return "RIFF" + le32(36 + declared_bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(uint16_t(channels)) + le32(rate)
        + le32(rate * channels * 3) + le16(uint16_t(channels * 3)) + le16(24) + "data" + le32(declared_bytes);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

WavAudio Tone(uint32_t channels, uint32_t frames)
{
    WavAudio audio;
    audio.rate = 48000;
    audio.channels = channels;
    audio.samples.resize(size_t(frames) * channels);
    for (size_t i = 0; i < audio.samples.size(); ++i)
        audio.samples[i] = int32_t((i * 7919) % 200000) - 100000;
    return audio;
}

class AudioProgramTest : public testing_support::AudioProgramFixture {
protected:
    AudioProgramTest()
        : AudioProgramFixture("audio-program")
    {
    }

    // What a recording in progress holds once its header counts some audio (at most 12 s on).
    static WavAudio audio_in(const std::string& file)
    {
        WavAudio audio;
        for (int look = 0; look < 600 && (zelkfw_audio::ReadWav(file, &audio) != "" || audio.frames() == 0); ++look)
            std::this_thread::sleep_for(20ms);
        return audio;
    }

    bool exists(const std::string& name) const
    {
        struct stat status {};
        return ::stat(path(name).c_str(), &status) == 0;
    }

    const std::vector<std::string>& m_env = m_sandbox.env();
};

TEST_F(AudioProgramTest, WithoutAKernelHostItFailsAtOnceNamingTheSocket)
{
    ASSERT_EQ(zelkfw_audio::WriteWav(path("in.wav"), Tone(2, 4800)), "");
    for (const std::vector<std::string>& args : { std::vector<std::string> { "play", path("in.wav") },
                                                  std::vector<std::string> { "record", path("out.wav"), "--seconds", "1" } }) {
        const auto result = audio(args);
        EXPECT_EQ(result.status, 1) << args[0] << ": " << result.err;
        EXPECT_NE(result.err.find("no kernel host at " + m_sandbox.socket()), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("0x"), std::string::npos) << result.err;
    }
    EXPECT_FALSE(exists("out.wav"));
}

struct BadFile {
    const char* name;
    const char* message; // part of the error on standard error
};

// Files that cannot be played: refused before the kernel host is asked (none runs).
TEST_F(AudioProgramTest, BadFilesToPlayAreRefusedWithASentence)
{
    ASSERT_EQ(::mkdir(path("folder.wav").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(path("fifo.wav").c_str(), 0600), 0);
    WriteFile(path("text.wav"), std::string(200, 'x'));
    WriteFile(path("header-only.wav"), WavHeader(2, 48000, 0));
    WriteFile(path("short.wav"), "RIFF");

    const BadFile cases[] = {
        { "missing.wav", "No such file or directory" },
        { "folder.wav", "folder.wav refused (it is a folder)" },
        { "fifo.wav", "fifo.wav refused (it is a FIFO)" },
        { "text.wav", "cannot be read as a sound file" },
        { "header-only.wav", "holds no audio" },
        { "short.wav", "cannot be read as a sound file" },
    };
    for (const BadFile& c : cases) {
        for (const char* command : { "play", "loop" }) {
            std::vector<std::string> args { command, path(c.name) };
            if (std::string(command) == "loop")
                args.push_back(path("out.wav"));
            const auto result = audio(args);
            EXPECT_EQ(result.status, 1) << command << " " << c.name << ": " << result.err;
            EXPECT_NE(result.err.find(c.message), std::string::npos) << command << " " << c.name << ": " << result.err;
            EXPECT_EQ(result.out, "") << c.name;
        }
    }
    const auto device = audio({ "play", "/dev/zero" });
    EXPECT_EQ(device.status, 1);
    EXPECT_NE(device.err.find("/dev/zero refused (it is a device)"), std::string::npos) << device.err;
    EXPECT_FALSE(exists("out.wav"));
}

struct BadValue {
    std::vector<std::string> args;
    const char* named; // what the message names
};

// Values no run could use: usage errors (status 2) before anything else happens.
TEST_F(AudioProgramTest, BadValuesAreUsageErrors)
{
    const std::string out = path("out.wav");
    const BadValue cases[] = {
        { { "record", out, "--seconds", "1e14" }, "--seconds" },
        { { "record", out, "--seconds", "inf" }, "--seconds" },
        { { "record", out, "--seconds", "nan" }, "--seconds" },
        { { "record", out, "--seconds", "0" }, "--seconds" },
        { { "record", out, "--seconds", "-3" }, "--seconds" },
        { { "record", out, "--seconds", "ten" }, "--seconds" },
        { { "record", out, "--channels", "1e12" }, "--channels" },
        { { "record", out, "--channels", "2.5" }, "--channels" },
        { { "record", out, "--channels", "0" }, "--channels" },
        { { "record", out, "--rate", "1e12" }, "--rate" },
        { { "record", out, "--rate", "-48000" }, "--rate" },
        { { "loop", out, out, "--tail", "inf" }, "--tail" },
        { { "--wait", "1e9", "record", out }, "--wait" },
        { { "record" }, "FILE" },
        { { "record", out, "extra" }, "extra" },
        { { "juggle" }, "juggle" },
    };
    for (const BadValue& c : cases) {
        const auto result = audio(c.args);
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        EXPECT_EQ(result.status, 2) << line << ": " << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << line << ": " << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << line << ": " << result.err;
    }
    EXPECT_FALSE(exists("out.wav"));
}

TEST_F(AudioProgramTest, AnUnwritableRecordingFailsBeforeRecording)
{
    ASSERT_EQ(::mkdir(path("folder").c_str(), 0700), 0);
    for (const std::string& target : { path("no-such-folder/out.wav"), path("folder") }) {
        const auto result = audio({ "record", target, "--seconds", "1" });
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(target), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("running at"), std::string::npos) << result.err;
    }
}

// With a kernel host: what only the engine can judge, and files that still play.
TEST_F(AudioProgramTest, AgainstTheEngine)
{
    ASSERT_NO_FATAL_FAILURE(start_host());

    // More channels than the engine has outputs.
    ASSERT_EQ(zelkfw_audio::WriteWav(path("wide.wav"), Tone(64, 480)), "");
    for (const char* command : { "play", "loop" }) {
        std::vector<std::string> args { command, path("wide.wav") };
        if (std::string(command) == "loop")
            args.push_back(path("wide-out.wav"));
        const auto wide = audio(args);
        EXPECT_EQ(wide.status, 1) << command << ": " << wide.err;
        EXPECT_NE(wide.err.find("has 64 channels"), std::string::npos) << command << ": " << wide.err;
    }
    EXPECT_FALSE(exists("wide-out.wav"));

    // A rate the engine does not offer.
    WavAudio slow = Tone(2, 480);
    slow.rate = 22050;
    ASSERT_EQ(zelkfw_audio::WriteWav(path("slow.wav"), slow), "");
    const auto refused = audio({ "play", path("slow.wav") });
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("zelkfw-audio: the engine does not offer 22050 Hz: "), std::string::npos) << refused.err;

    // A recording longer than a WAV file holds, and more channels than the engine has.
    const auto endless = audio({ "record", path("long.wav"), "--seconds", "200000" });
    EXPECT_EQ(endless.status, 2) << endless.err;
    EXPECT_NE(endless.err.find("holds at most"), std::string::npos) << endless.err;
    const auto many = audio({ "record", path("many.wav"), "--seconds", "1", "--channels", "1000" });
    EXPECT_EQ(many.status, 1) << many.err;
    EXPECT_NE(many.err.find("input channels"), std::string::npos) << many.err;
    EXPECT_FALSE(exists("long.wav"));
    EXPECT_FALSE(exists("many.wav"));

    // Cut short, or declaring far more audio than it holds: played, with a warning.
    const WavAudio tone = Tone(2, 4800);
    std::string body;
    for (int32_t s : tone.samples)
        body += std::string { char(s), char(s >> 8), char(s >> 16) };
    WriteFile(path("truncated.wav"), WavHeader(2, 48000, uint32_t(body.size()) * 2) + body);
    WriteFile(path("oversized.wav"), WavHeader(2, 48000, 0xFFFFFF00u) + body);
    for (const char* name : { "truncated.wav", "oversized.wav" }) {
        const auto result = audio({ "play", path(name) });
        EXPECT_EQ(result.status, 0) << name << ": " << result.err;
        EXPECT_NE(result.err.find("warning: " + path(name) + " declares"), std::string::npos) << result.err;
        EXPECT_NE(result.out.find("played_frames=4800 "), std::string::npos) << result.out;
    }

    // A FLAC file whose stream header gives no length (a streaming encoder's) plays its audio and
    // ends, and a loop records it with its tail, not refused as too long.
    ASSERT_EQ(testing_support::WriteFlacWithoutLength(path("streamed.flac"), tone), "");
    const struct {
        std::vector<std::string> args;
        const char* out; // part of the summary
    } streamed[] = {
        { { "play", path("streamed.flac") }, "played_frames=4800 " },
        { { "loop", path("streamed.flac"), path("streamed.wav"), "--tail", "0.1" }, "played_frames=4800 " },
    };
    for (const auto& c : streamed) {
        SCOPED_TRACE(c.args[0]);
        const auto result = audio(c.args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out << result.err;
    }
}

// The demo's round trip: a file looped through a loopback mixer, checked bit for bit.
TEST_F(AudioProgramTest, ALoopCheckSaysTheRoundTripIsBitExact)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    WavAudio tone = Tone(2, 24000);
    tone.samples[0] = tone.samples[1] = 4242; // the first frame is not silence
    ASSERT_EQ(zelkfw_audio::WriteWav(path("in.wav"), tone), "");
    std::string runs;
    int status = -1;
    // A run the machine held up past the client's margins loses samples: tried again, 3 runs in all.
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
        const auto result = audio({ "loop", path("in.wav"), path("out.wav"), "--check", "--tail", "0.5" });
        status = result.status;
        runs += result.out + result.err;
        if (status == 0) {
            EXPECT_NE(result.out.find("round trip: bit-exact, 48000 samples"), std::string::npos) << result.out;
        }
    }
    EXPECT_EQ(status, 0) << runs;
}

// Files play at their own level as the driver's 24-bit values: 8-bit ones widened, 32-bit ones
// cut to their top 24 bits, float ones neither raised nor lowered to their peak, with samples
// beyond full scale clipped and counted. Looped through the mixer, --check says what came back.
TEST_F(AudioProgramTest, FilesPlayAtTheirLevelAndTheCheckSaysWhatCameBack)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    using testing_support::WavBytes;
    using testing_support::WavCoding;
    // Noise of 24000 stereo frames, k from -1000 to 1000, never 0 in frame 0.
    auto noise = [](double scale, double hot) {
        std::vector<double> samples;
        for (uint32_t i = 0; i < 2 * 24000; ++i)
            samples.push_back(i == 1001 && hot ? hot : scale * double(int32_t((i * 7919) % 2001) - 1000));
        return samples;
    };
    std::vector<double> eight;
    for (uint32_t i = 0; i < 2 * 24000; ++i)
        eight.push_back(0x10 + (i * 37) % 0xE0); // unsigned, never the midpoint 0x80 in frame 0
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::vector<std::string> says; // on standard output
        std::string warns;             // on standard error
        int32_t peak;                  // the recording's largest magnitude
    };
    const Case cases[] = {
        { "eight.wav", WavBytes(WavCoding::kInteger, 8, 2, 48000, eight), 0,
          { "round trip: bit-exact, 48000 samples" }, "", 0x70 << 16 },
        // A quiet take peaking at 0.1 comes back at 0.1, not at full scale.
        { "quiet.wav", WavBytes(WavCoding::kFloat, 32, 2, 48000, noise(1e-4, 0)), 0,
          { "round trip: exact to 24 bits, 48000 samples", ": float samples are carried rounded to 24 bits" }, "",
          838861 },
        // One sample at 1.5 is clipped alone: the rest keep their level, and the check fails.
        { "hot.wav", WavBytes(WavCoding::kFloat, 32, 2, 48000, noise(1e-4, 1.5)), 1,
          { " holds what was played of " + path("hot.wav") + ", 48000 samples from frame ",
            "but not the file as it is: 1 sample of " + path("hot.wav") + " lies beyond full scale" },
          "warning: 1 sample of " + path("hot.wav") + " lies beyond full scale (+-1.0) and was played clipped to it\n",
          8388607 },
        { "wide.wav", WavBytes(WavCoding::kInteger, 32, 2, 48000, noise(1000003, 0)), 0,
          { "round trip: exact to 24 bits, 48000 samples",
            ": the low 8 bits of 32-bit samples are not carried" }, "", 3906262 }, // -1000003000 >> 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path(c.name), c.bytes);
        std::string runs;
        bool as_expected = false;
        // A run the machine held up past the client's margins loses samples: tried again, 3 runs in all.
        for (int attempt = 0; attempt < 3 && !as_expected; ++attempt) {
            const auto result = audio({ "loop", path(c.name), path("out.wav"), "--check", "--tail", "0.5" });
            runs += result.out + result.err;
            as_expected = result.status == c.status && result.out.find(c.says.front()) != std::string::npos;
            if (!as_expected)
                continue;
            for (const std::string& part : c.says)
                EXPECT_NE(result.out.find(part), std::string::npos) << part << " in: " << result.out;
            EXPECT_EQ(c.warns.empty(), result.err.find("beyond full scale") == std::string::npos) << result.err;
            if (!c.warns.empty()) {
                EXPECT_NE(result.err.find(c.warns), std::string::npos) << result.err;
            }
        }
        EXPECT_TRUE(as_expected) << runs;
        WavAudio out;
        ASSERT_EQ(zelkfw_audio::ReadWav(path("out.wav"), &out), "");
        int32_t peak = 0;
        for (int32_t sample : out.samples)
            peak = std::max(peak, std::abs(sample));
        EXPECT_EQ(peak, c.peak);
    }
}

// Ctrl-C ends a recording without --seconds (status 0); SIGTERM cuts a timed one short (status
// 143). Either way the file is a valid WAV holding every frame the summary counts.
TEST_F(AudioProgramTest, ARecordingStoppedByASignalIsAValidFile)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    struct Case {
        int signal;
        std::vector<std::string> extra;
        int status;
    };
    for (const Case& c : { Case { SIGINT, {}, 0 }, Case { SIGTERM, { "--seconds", "600" }, 143 } }) {
        const std::string out = path("stopped-" + std::to_string(c.signal) + ".wav");
        std::vector<std::string> argv { ZELKFW_AUDIO, "record", out };
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        ChildProcess recorder(argv, m_env);
        ASSERT_TRUE(recorder.wait_for_stderr("running at 48000 Hz", 30s)) << recorder.err();
        const WavAudio partial = audio_in(out);
        ASSERT_GT(partial.frames(), 0u) << recorder.err();

        EXPECT_EQ(recorder.stop(c.signal, 30s), c.status) << recorder.err();
        WavAudio recorded;
        ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
        EXPECT_EQ(recorded.rate, 48000u);
        EXPECT_EQ(recorded.channels, 2u);
        EXPECT_GE(recorded.frames(), partial.frames());
        EXPECT_NE(recorder.out().find("recorded_frames=" + std::to_string(recorded.frames()) + " "), std::string::npos)
            << recorder.out();
        EXPECT_NE(recorder.err().find("stopped by"), std::string::npos) << recorder.err();
    }
}

// A client held up longer than the engine's ring reaches: the recording goes on with silence
// where cycles were lost, a warning says so as it happens, and the summary counts them.
TEST_F(AudioProgramTest, ADropoutIsWarnedAboutAsItHappens)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    const std::string out = path("held.wav");
    ChildProcess recorder({ ZELKFW_AUDIO, "record", out, "--seconds", "3" }, m_env);
    ASSERT_TRUE(recorder.wait_for_stderr("running at 48000 Hz", 30s)) << recorder.err();
    ASSERT_GT(audio_in(out).frames(), 0u) << recorder.err(); // the I/O runs
    ASSERT_EQ(::kill(recorder.pid(), SIGSTOP), 0);
    // Held for a second: far more than the engine's ring holds.
    m_sandbox.host().wait_for_stderr("\x01never", 1000ms);
    ASSERT_EQ(::kill(recorder.pid(), SIGCONT), 0);
    ASSERT_TRUE(recorder.wait_for_stderr("warning: dropout at ", 30s)) << recorder.err();
    EXPECT_EQ(recorder.wait(60s), 0) << recorder.err();
    EXPECT_EQ(recorder.out().find("lost_cycles=0 "), std::string::npos) << recorder.out();
    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    EXPECT_EQ(recorded.frames(), 3u * 48000u);
}

} // namespace
