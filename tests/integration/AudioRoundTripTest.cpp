// The Core Audio path end to end, each program in a process of its own: zelkfw-kerneld with a
// loopback Zelk-i mixer, and zelkfw-audio playing a generated WAV file and recording what comes
// back through the driver's engine, the bus and the mixer. The recording must hold the file
// sample for sample (24-bit content) after the round-trip delay.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <unistd.h>

#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using zelkfw_audio::WavAudio;

namespace {

// Pseudo-random samples of `bits` bits (at most 24: what the driver carries; widened to 24),
// written in files of `bits` bits, none of them zero in channel 0 of frame
// 0, so that the first recorded frame equal to it marks the start of the file.
WavAudio Noise(uint32_t rate, uint32_t channels, uint32_t frames, uint32_t bits, uint32_t seed)
{
    std::mt19937 random(seed);
    bits = bits > 24 ? 24 : bits;
    const int32_t limit = 1 << (bits - 1);
    std::uniform_int_distribution<int32_t> sample(-limit, limit - 1);
    WavAudio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.samples.resize(size_t(frames) * channels);
    for (int32_t& s : audio.samples) {
        do
            s = sample(random);
        while (s == 0);
        s *= 1 << (24 - bits);
    }
    return audio;
}

// Where `played` starts in `recorded` (the first frame whose every channel matches), or -1.
int64_t FindStart(const WavAudio& played, const WavAudio& recorded)
{
    const uint32_t c = played.channels;
    for (uint64_t f = 0; f < recorded.frames(); ++f) {
        bool match = true;
        for (uint32_t k = 0; k < c && match; ++k)
            match = recorded.samples[size_t(f) * c + k] == played.samples[k];
        if (match)
            return int64_t(f);
    }
    return -1;
}

// Mismatching samples of `played` at `start` in `recorded` (all of them when it does not fit).
uint64_t Mismatches(const WavAudio& played, const WavAudio& recorded, int64_t start)
{
    if (start < 0 || uint64_t(start) + played.frames() > recorded.frames() || recorded.channels != played.channels)
        return played.samples.size();
    uint64_t wrong = 0;
    for (size_t i = 0; i < played.samples.size(); ++i)
        wrong += recorded.samples[size_t(start) * played.channels + i] != played.samples[i];
    return wrong;
}

class AudioRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/audio-integration-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock", "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        m_host = std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i+loopback", "--log", m_dir + "/kernel.log" },
            m_env);
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }
    void TearDown() override
    {
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    std::vector<std::string> audio(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ZELKFW_AUDIO);
        return args;
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
};

// The client and the kernel host run in real time under an ordinary scheduler: a run the
// machine held up for longer than the client's margins loses samples (the program reports late
// or lost cycles). Such a run is repeated, at most this many times in all.
constexpr int kAttempts = 3;

struct RateCase {
    uint32_t rate;
    uint32_t bits;
};

class AudioRoundTripAtRate : public AudioRoundTripTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(AudioRoundTripAtRate, ALoopedFileComesBackSampleForSample)
{
    const RateCase c = GetParam();
    const WavAudio played = Noise(c.rate, 2, c.rate / 2, c.bits, c.rate + c.bits);
    const std::string in = m_dir + "/in.wav";
    const std::string out = m_dir + "/out.wav";
    ASSERT_EQ(zelkfw_audio::WriteWav(in, played, c.bits), "");
    std::string report;
    uint64_t wrong = played.samples.size();
    for (int attempt = 1; attempt <= kAttempts && wrong != 0; ++attempt) {
        const auto run = testing_support::run_program(audio({ "loop", in, out, "--tail", "0.5" }), 60s, m_env);
        report += "attempt " + std::to_string(attempt) + ": " + run.out + run.err;
        ASSERT_EQ(run.status, 0) << report;
        EXPECT_NE(run.out.find("running at " + std::to_string(c.rate) + " Hz"), std::string::npos) << run.out;
        WavAudio recorded;
        ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
        EXPECT_EQ(recorded.rate, c.rate);
        const int64_t start = FindStart(played, recorded);
        wrong = Mismatches(played, recorded, start);
        report += "round trip " + std::to_string(start) + " frames, " + std::to_string(wrong) + " samples wrong\n";
    }
    EXPECT_EQ(wrong, 0u) << report;
    RecordProperty("runs", report);
    // The restart that set the rate wrote its line.
    m_host->stop(SIGTERM, 10s);
    EXPECT_NE(m_host->err().find("ZelkFireWire::RestartStreaming (sr " + std::to_string(c.rate) + ", clksrc 12, opmode 1)"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioRoundTripAtRate,
                         ::testing::Values(RateCase { 44100, 24 }, RateCase { 48000, 24 }, RateCase { 48000, 16 },
                                           RateCase { 48000, 32 },
                                           RateCase { 96000, 24 }, RateCase { 192000, 24 }),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(info.param.rate) + "_" + std::to_string(info.param.bits) + "bit";
                         });

TEST_F(AudioRoundTripTest, APlayedFileComesBackInASeparateRecording)
{
    const WavAudio played = Noise(48000, 2, 24000, 24, 99);
    const std::string in = m_dir + "/in.wav";
    const std::string out = m_dir + "/out.wav";
    ASSERT_EQ(zelkfw_audio::WriteWav(in, played), "");

    std::string report;
    uint64_t wrong = played.samples.size();
    for (int attempt = 1; attempt <= kAttempts && wrong != 0; ++attempt) {
        ChildProcess recorder(audio({ "record", out, "--seconds", "3", "--channels", "2" }), m_env);
        ASSERT_TRUE(recorder.wait_for_stdout("running at 48000 Hz", 30s)) << recorder.out() << recorder.err();
        const auto player = testing_support::run_program(audio({ "play", in }), 60s, m_env);
        ASSERT_EQ(player.status, 0) << player.out << player.err;
        ASSERT_EQ(recorder.wait(60s), 0) << recorder.out() << recorder.err();
        report += "attempt " + std::to_string(attempt) + ": " + player.out + recorder.out();

        WavAudio recorded;
        ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
        EXPECT_EQ(recorded.channels, 2u);
        EXPECT_EQ(recorded.frames(), 3u * 48000u);
        const int64_t start = FindStart(played, recorded);
        wrong = Mismatches(played, recorded, start);
        report += "start " + std::to_string(start) + ", " + std::to_string(wrong) + " samples wrong\n";
    }
    EXPECT_EQ(wrong, 0u) << report;
}

} // namespace
