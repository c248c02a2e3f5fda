// Core Audio clients in processes of their own ride through what the bus does to the driver's
// engine: zelkfw-kerneld with a loopback Zelk-i mixer, zelkfw-audio clients (one looping a file
// back into a recording, or a player and a recorder side by side), and the bus disturbed under
// them: a bus reset, a second mixer plugged in and out (the driver replaces its engine), a rate
// change made by another client, a reset storm. Every client must carry on by itself, report
// each gap on standard error, and the recording must hold every frame played after each
// restart, in order.

#include "ChildProcess.h"
#include "RecordedFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <unistd.h>

#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using zelkfw_audio::WavAudio;
using testing_support::Count;
using testing_support::FileFramesIn;

namespace {

// Pseudo-random 24-bit stereo noise; no frame repeats (the pair of samples names the frame).
WavAudio Noise(uint32_t frames, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> sample(-8388608, 8388607);
    WavAudio audio;
    audio.rate = 48000;
    audio.channels = 2;
    audio.samples.resize(size_t(frames) * 2);
    for (int32_t& s : audio.samples) {
        do
            s = sample(random);
        while (s == 0);
    }
    return audio;
}

// "playback resumes at frame N of the file" in a client's report, in order.
std::vector<uint64_t> ResumePoints(const std::string& err)
{
    std::vector<uint64_t> points;
    static const std::regex line("playback resumes at frame ([0-9]+) of the file");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        points.push_back(std::stoull((*it)[1]));
    return points;
}

// The recording holds the file in order (no frame twice, none out of place), broken at most
// once per gap the clients reported (a restart, or cycles a client fell too far behind for); the
// file's first frames and, when nothing but restarts broke it, everything from the last resume
// point to its end are there without a break, and each resume point the player reported is in it
// (with `each_resume`: a storm may interrupt a resumed stretch before it reached the bus).
void ExpectFileInOrder(const WavAudio& played, const WavAudio& recorded, const std::vector<uint64_t>& resumes,
                       bool each_resume, const std::string& client_report)
{
    const size_t losses = Count(client_report, "frames of output lost") + Count(client_report, "frames of input lost");
    const std::vector<uint64_t> frames = FileFramesIn(played, recorded);
    // The stretches of the file the recording holds, for the failure message.
    std::string report = client_report + "file frames recorded:";
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 0 || frames[i] != frames[i - 1] + 1)
            report += (i ? "-" + std::to_string(frames[i - 1]) + " " : " ") + std::to_string(frames[i]);
    }
    if (!frames.empty())
        report += "-" + std::to_string(frames.back()) + "\n";
    ASSERT_FALSE(frames.empty()) << report;
    EXPECT_EQ(frames.front(), 0u) << report;
    EXPECT_EQ(frames.back(), played.frames() - 1) << report;
    size_t breaks = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        ASSERT_GT(frames[i], frames[i - 1]) << "recorded frame " << i << "\n" << report;
        breaks += frames[i] != frames[i - 1] + 1;
    }
    EXPECT_LE(breaks, resumes.size() + losses) << report;
    if (losses > 0)
        return; // a reported loss may fall anywhere: the order above is what stands
    const uint64_t last_resume = resumes.empty() ? 0 : resumes.back();
    const uint64_t tail = played.frames() - std::min<uint64_t>(last_resume, played.frames());
    ASSERT_GE(frames.size(), tail) << report;
    EXPECT_EQ(frames[frames.size() - tail], last_resume) << "the file after its last resume point\n" << report;
    if (!each_resume)
        return;
    for (uint64_t point : resumes) {
        if (point < played.frames()) {
            EXPECT_TRUE(std::binary_search(frames.begin(), frames.end(), point))
                << "resume point " << point << "\n" << report;
        }
    }
}

class AudioResume : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/audio-resume-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock",
                  "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        m_host = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i+loopback",
                                                                           "--log", m_dir + "/kernel.log" },
                                                m_env);
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }
    void TearDown() override
    {
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    std::unique_ptr<ChildProcess> audio(std::vector<std::string> args)
    {
        args.insert(args.begin(), ZELKFW_AUDIO);
        return std::make_unique<ChildProcess>(args, m_env);
    }

    std::string sim(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { ZELKFW_SIM };
        argv.insert(argv.end(), args.begin(), args.end());
        const testing_support::RunResult run = testing_support::run_program(argv, 10s, m_env);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        return run.out;
    }

    std::string write_noise(const std::string& name, uint32_t seconds, uint32_t seed, WavAudio* played)
    {
        *played = Noise(seconds * 48000, seed);
        const std::string path = m_dir + "/" + name;
        EXPECT_EQ(zelkfw_audio::WriteWav(path, *played), "");
        return path;
    }

    // A `zelkfw-audio loop` of `seconds` of noise into out.wav, once it runs (null if it does not
    // start in time: the test has failed then).
    std::unique_ptr<ChildProcess> start_loop(uint32_t seconds, uint32_t seed, WavAudio* played)
    {
        const std::string in = write_noise("in.wav", seconds, seed, played);
        auto client = audio({ "loop", in, recording(), "--tail", "1" });
        if (!client->wait_for_stderr("running at 48000 Hz", 30s)) {
            ADD_FAILURE() << client->out() << client->err();
            return nullptr;
        }
        return client;
    }
    std::string recording() const { return m_dir + "/out.wav"; }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
};

class AudioResumeAfter;

// What happens to the bus while the clients run, and what the clients must have seen.
struct Disturbance {
    const char* name;
    uint32_t file_seconds;
    const char* report; // in every client's standard error
    bool exact;         // the audio comes back sample for sample (no rate conversion)
    void (*apply)(AudioResumeAfter& test);
};

class AudioResumeAfter : public AudioResume, public ::testing::WithParamInterface<Disturbance> {
public:
    using AudioResume::audio;
    using AudioResume::m_dir;
    using AudioResume::sim;
    std::string m_other; // what another client said
};

void OneBusReset(AudioResumeAfter& t)
{
    t.sim({ "bus-reset" });
}

void SecondMixerInAndOut(AudioResumeAfter& t)
{
    const std::string plugged = t.sim({ "plug", "zelk-i+loopback" });
    std::smatch guid;
    ASSERT_TRUE(std::regex_search(plugged, guid, std::regex("guid:([0-9a-f]+)"))) << plugged;
    std::this_thread::sleep_for(1500ms); // the clients run on the new engine for a while
    t.sim({ "unplug", guid[1] });
}

void RateChangedByAnotherClient(AudioResumeAfter& t)
{
    auto other = t.audio({ "record", t.m_dir + "/other.wav", "--seconds", "1", "--rate", "96000" });
    EXPECT_EQ(other->wait(60s), 0) << other->out() << other->err();
    t.m_other = other->out() + other->err();
}

TEST_P(AudioResumeAfter, ALoopingClientCarriesOnWithEveryFrameAfterTheGapInOrder)
{
    const Disturbance d = GetParam();
    WavAudio played;
    auto client = start_loop(d.file_seconds, 11, &played);
    ASSERT_TRUE(client);
    const std::string out = recording();
    std::this_thread::sleep_for(1s); // into the file
    ASSERT_NO_FATAL_FAILURE(d.apply(*this));
    ASSERT_EQ(client->wait(90s), 0) << client->out() << client->err();
    const std::string report = client->out() + client->err() + m_other;
    EXPECT_GE(Count(client->err(), d.report), 1u) << report;

    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    EXPECT_EQ(recorded.rate, 48000u);
    if (d.exact) {
        ExpectFileInOrder(played, recorded, ResumePoints(client->err()), true, report);
    } else {
        // Converted while the engine ran at the other rate: the file's start is there sample for
        // sample, and the recording goes on past the gap.
        const std::vector<uint64_t> frames = FileFramesIn(played, recorded);
        ASSERT_FALSE(frames.empty()) << report;
        EXPECT_EQ(frames.front(), 0u) << report;
        EXPECT_GE(recorded.frames(), played.frames()) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disturbances, AudioResumeAfter,
    ::testing::Values(Disturbance { "BusReset", 4, "the engine restarted", true, &OneBusReset },
                      Disturbance { "SecondMixerPluggedInAndOut", 6, "the engine was replaced", true,
                                    &SecondMixerInAndOut },
                      Disturbance { "RateChangeByAnotherClient", 5, "now runs at 96000 Hz", false,
                                    &RateChangedByAnotherClient }),
    [](const ::testing::TestParamInfo<Disturbance>& info) { return std::string(info.param.name); });

// The whole kernel host held still, as a loaded machine does now and then: its bus then catches
// up on the cycles it missed while the client's I/O, held up too, is served at once. Whatever
// the client could not place in time it reports lost; the rest comes back in order, never a lap
// early or late.
TEST_F(AudioResume, ALoopingClientKeepsTheFileInOrderThroughStallsOfTheHost)
{
    WavAudio played;
    auto client = start_loop(4, 17, &played);
    ASSERT_TRUE(client);
    const std::string out = recording();
    std::this_thread::sleep_for(500ms);
    for (auto stall : { 60ms, 150ms, 100ms, 200ms, 80ms }) {
        ASSERT_EQ(::kill(m_host->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(stall);
        ASSERT_EQ(::kill(m_host->pid(), SIGCONT), 0);
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(client->wait(90s), 0) << client->out() << client->err();

    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    ExpectFileInOrder(played, recorded, ResumePoints(client->err()), false, client->out() + client->err());
}

TEST_F(AudioResume, APlayerAndARecorderInTwoProcessesCarryOnAfterAResetAndASecondMixer)
{
    WavAudio played;
    const std::string in = write_noise("in.wav", 6, 12, &played);
    const std::string out = m_dir + "/out.wav";
    auto recorder = audio({ "record", out, "--seconds", "12" });
    ASSERT_TRUE(recorder->wait_for_stderr("running at 48000 Hz", 30s)) << recorder->out() << recorder->err();
    auto player = audio({ "play", in });
    ASSERT_TRUE(player->wait_for_stderr("running at 48000 Hz", 30s)) << player->out() << player->err();
    std::this_thread::sleep_for(1s);
    sim({ "bus-reset" });
    std::this_thread::sleep_for(1s);
    sim({ "plug", "zelk-i+loopback" });
    ASSERT_EQ(player->wait(60s), 0) << player->out() << player->err();
    ASSERT_EQ(recorder->wait(60s), 0) << recorder->out() << recorder->err();
    const std::string report = player->out() + player->err() + recorder->out() + recorder->err();
    for (const ChildProcess* client : { player.get(), recorder.get() }) {
        EXPECT_GE(Count(client->err(), "the engine restarted"), 1u) << report;
        EXPECT_GE(Count(client->err(), "the engine was replaced"), 1u) << report;
    }
    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    EXPECT_EQ(recorded.frames(), 12u * 48000u);
    ExpectFileInOrder(played, recorded, ResumePoints(player->err()), true, report);
}

// A reset every 100 ms for 30 s: the client starts the engine again after each restart the
// driver makes of them, and plays the rest of the file once the bus is quiet.
TEST_F(AudioResume, ALoopingClientOutlastsAResetStorm)
{
    WavAudio played;
    auto client = start_loop(3, 13, &played);
    ASSERT_TRUE(client);
    const std::string out = recording();
    std::this_thread::sleep_for(1s);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        sim({ "bus-reset" });
        std::this_thread::sleep_until(start + (i + 1) * 100ms);
    }
    ASSERT_EQ(client->wait(90s), 0) << client->out() << client->err();
    const std::string report = client->out() + client->err();
    EXPECT_GE(Count(client->err(), "the engine restarted"), 2u) << report;
    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    ExpectFileInOrder(played, recorded, ResumePoints(client->err()), false, report);
}

} // namespace
