// A looping Core Audio client and the kernel host starved of CPU: each is stopped now and then
// for 30 to 400 ms, at random, while other clients (players of silence, recorders) start and
// die around them. The looped file is a ramp whose every frame names itself, so each recorded
// frame is judged on its own: the file's own frame, in order, or silence. Nothing else may come
// back (above all no frame mixed onto the one a ring lap earlier), and every break in the file
// must be one the client reported.

#include "ChildProcess.h"
#include "RecordedFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <list>
#include <memory>
#include <random>
#include <regex>
#include <thread>
#include <unistd.h>

#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::Count;
using zelkfw_audio::WavAudio;

namespace {

constexpr uint32_t kRate = 48000;
// The engine's ring at 48 kHz: the lap a stale frame would come from.
constexpr uint64_t kRingFrames = 9600;

// Channel 1 of frame n: scrambled, never 0, small enough that two of them add up without clipping.
int32_t Scrambled(uint64_t n)
{
    uint32_t x = uint32_t(n) * 2654435761u;
    x ^= x >> 15;
    return int32_t(x & 0xFFFFF) | 0x100000;
}

// Channel 0 counts the frames from 1, channel 1 scrambles the count: no frame is silence, no two
// are alike, and a frame that is the sum of two frames matches neither.
WavAudio Ramp(uint64_t frames)
{
    WavAudio audio;
    audio.rate = kRate;
    audio.channels = 2;
    audio.samples.resize(size_t(frames) * 2);
    for (uint64_t n = 0; n < frames; ++n) {
        audio.samples[2 * n] = int32_t(n + 1);
        audio.samples[2 * n + 1] = Scrambled(n);
    }
    return audio;
}

// What a recording of the ramp holds, frame by frame.
struct RampVerdict {
    uint64_t file_frames = 0;  // frames of the file, each after the one before it
    uint64_t silent = 0;
    uint64_t lap_sums = 0;     // a file frame plus the one a ring lap earlier
    uint64_t wrong = 0;        // anything else that is neither the file nor silence
    uint64_t out_of_order = 0; // file frames not after the one before (repeated, or from back)
    uint64_t breaks = 0;       // places where the file does not go straight on
    uint64_t missing = 0;      // file frames skipped between the first and the last one heard
    // Recorded frames where silence came between two consecutive file frames: the file went on
    // later than it should, none of it lost.
    std::vector<uint64_t> insertions;
    std::string first_faults; // the first few faults, for the failure message
    // Each break: the recorded frame it ends at, the silence before it (s) and the file frames
    // it skipped (f).
    std::string stretches;

    void fault(uint64_t at, const std::string& what)
    {
        if (std::count(first_faults.begin(), first_faults.end(), '\n') < 12)
            first_faults += "recorded frame " + std::to_string(at) + ": " + what + "\n";
    }
};

RampVerdict Judge(const WavAudio& recorded, uint64_t file_frames)
{
    RampVerdict v;
    bool heard = false;
    uint64_t last = 0;     // the last file frame heard
    bool gap = false;      // silence since then
    uint64_t silent_run = 0;
    for (uint64_t f = 0; f < recorded.frames(); ++f) {
        const int32_t a = recorded.samples[2 * f];
        const int32_t b = recorded.samples[2 * f + 1];
        if (a == 0 && b == 0) {
            ++v.silent;
            ++silent_run;
            gap = heard;
            continue;
        }
        if (a >= 1 && uint64_t(a) <= file_frames && b == Scrambled(uint64_t(a) - 1)) {
            const uint64_t n = uint64_t(a) - 1;
            if (heard && n <= last) {
                ++v.out_of_order;
                v.fault(f, "file frame " + std::to_string(n) + " after file frame " + std::to_string(last));
                continue;
            }
            if (heard && (gap || n != last + 1)) {
                ++v.breaks;
                v.missing += n - last - 1;
                if (n == last + 1)
                    v.insertions.push_back(f - silent_run);
                v.stretches += " " + std::to_string(f - silent_run) + ":+" + std::to_string(silent_run) + "s/"
                    + std::to_string(n - last - 1) + "f";
            }
            silent_run = 0;
            ++v.file_frames;
            heard = true;
            last = n;
            gap = false;
            continue;
        }
        // a = (n + 1) + (n - ring + 1)
        const int64_t twice = int64_t(a) + int64_t(kRingFrames) - 2;
        const uint64_t n = uint64_t(twice / 2);
        if (twice >= 0 && twice % 2 == 0 && n >= kRingFrames && n < file_frames
            && b == Scrambled(n) + Scrambled(n - kRingFrames)) {
            ++v.lap_sums;
            v.fault(f, "file frame " + std::to_string(n) + " plus file frame " + std::to_string(n - kRingFrames));
        } else {
            ++v.wrong;
            v.fault(f, "neither the file nor silence: " + std::to_string(a) + " " + std::to_string(b));
        }
    }
    return v;
}

// Where the recording stood each time the client said the bus lost time under the engine.
std::vector<uint64_t> LostTimeReports(const std::string& err)
{
    static const std::regex line("streams lost time[^\n]*the recording is at frame ([0-9]+)");
    std::vector<uint64_t> at;
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        at.push_back(std::stoull((*it)[1]));
    return at;
}

// Stops a process for a while; continues it whatever happens to the test meanwhile.
class Stopped {
public:
    explicit Stopped(pid_t pid) : m_pid(pid) { ::kill(m_pid, SIGSTOP); }
    ~Stopped() { ::kill(m_pid, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t m_pid;
};

class AudioStarvation : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/audio-starvation-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock",
                  "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock",
                  "HOME=" + m_dir + "/home",
                  "XDG_CONFIG_HOME=" + m_dir + "/config",
                  "XDG_RUNTIME_DIR=" + m_dir + "/runtime" };
        m_host = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i+loopback",
                                                                           "--log", m_dir + "/kernel.log" },
                                                m_env);
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }
    void TearDown() override
    {
        m_others.clear();
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    std::unique_ptr<ChildProcess> audio(std::vector<std::string> args)
    {
        args.insert(args.begin(), ZELKFW_AUDIO);
        return std::make_unique<ChildProcess>(args, m_env);
    }

    // Starves the host and `looping` for `how_long`: stops of either or both, other clients
    // started and killed, at random from `seed`.
    void Starve(uint32_t seed, std::chrono::milliseconds how_long, ChildProcess& looping)
    {
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const auto end = std::chrono::steady_clock::now() + how_long;
        uint32_t started = 0;
        while (std::chrono::steady_clock::now() < end && looping.wait(0ms) == -1) {
            switch (pick(0, 5)) {
            case 0: {
                Stopped host(m_host->pid());
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(30, 400)));
                break;
            }
            case 1: {
                Stopped client(looping.pid());
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(30, 400)));
                break;
            }
            case 2: {
                Stopped host(m_host->pid());
                Stopped client(looping.pid());
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(30, 400)));
                break;
            }
            case 3:
            case 4:
                if (m_others.size() < 3) {
                    const std::string other = m_dir + "/other" + std::to_string(started++ % 4) + ".wav";
                    m_others.push_back(pick(0, 1) ? audio({ "play", m_silence })
                                                  : audio({ "record", other, "--seconds", "20" }));
                }
                break;
            default:
                if (!m_others.empty()) {
                    auto victim = std::next(m_others.begin(), pick(0, int(m_others.size()) - 1));
                    (*victim)->stop(pick(0, 1) ? SIGKILL : SIGTERM, 10s);
                    m_others.erase(victim);
                }
                break;
            }
            // Whatever the host says goes on being read, so it never blocks on a full pipe.
            m_host->wait_for_stdout("\x01", 1ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(20, 250)));
        }
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
    std::list<std::unique_ptr<ChildProcess>> m_others;
    std::string m_silence;
};

TEST_F(AudioStarvation, EveryFrameALoopingClientRecordsIsItsOwnOrSilenceAndEveryGapIsReported)
{
    const uint32_t seed = ::testing::GTEST_FLAG(random_seed) ? uint32_t(::testing::GTEST_FLAG(random_seed))
                                                             : std::random_device {}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (again: --gtest_random_seed=" + std::to_string(seed) + ")");
    const uint64_t frames = 12 * kRate;
    const WavAudio ramp = Ramp(frames);
    const std::string in = m_dir + "/ramp.wav";
    const std::string out = m_dir + "/out.wav";
    ASSERT_EQ(zelkfw_audio::WriteWav(in, ramp), "");
    WavAudio silence;
    silence.rate = kRate;
    silence.channels = 2;
    silence.samples.assign(size_t(20 * kRate) * 2, 0);
    m_silence = m_dir + "/silence.wav";
    ASSERT_EQ(zelkfw_audio::WriteWav(m_silence, silence), "");

    auto looping = audio({ "loop", in, out, "--tail", "1" });
    ASSERT_TRUE(looping->wait_for_stderr("running at 48000 Hz", 30s)) << looping->out() << looping->err();
    Starve(seed, 11s, *looping);
    m_others.clear();
    ASSERT_EQ(looping->wait(90s), 0) << looping->out() << looping->err();

    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    ASSERT_EQ(recorded.channels, 2u);
    const RampVerdict v = Judge(recorded, frames);
    const std::string& err = looping->err();
    size_t loss_reports = 0;
    const uint64_t reported_lost = testing_support::ReportedLostFrames(err, &loss_reports);
    const size_t restarts = Count(err, "the engine restarted") + Count(err, "the engine was replaced");
    const std::vector<uint64_t> lost_time_at = LostTimeReports(err);
    const size_t lost_time = lost_time_at.size();
    const std::string report = looping->out() + err + v.first_faults + "file frames heard " + std::to_string(v.file_frames)
        + " of " + std::to_string(frames) + ", silent " + std::to_string(v.silent) + ", lap sums "
        + std::to_string(v.lap_sums) + ", wrong " + std::to_string(v.wrong) + ", out of order "
        + std::to_string(v.out_of_order) + ", breaks " + std::to_string(v.breaks) + ", skipped "
        + std::to_string(v.missing) + "; reported: " + std::to_string(loss_reports) + " losses of "
        + std::to_string(reported_lost) + " frames, " + std::to_string(restarts) + " restarts, " + std::to_string(lost_time) + " times the bus lost time\nbreaks:" + v.stretches + "\n";
    RecordProperty("starvation", report);
    EXPECT_EQ(v.lap_sums, 0u) << report;
    EXPECT_EQ(v.wrong, 0u) << report;
    EXPECT_EQ(v.out_of_order, 0u) << report;
    EXPECT_GT(v.file_frames, frames / 4) << report;
    EXPECT_LE(v.breaks, loss_reports + restarts + lost_time) << report;
    // Silence put in without a frame lost is the bus's doing: the client must have said so about
    // then (it learns of it within a few cycles; the frames in flight come back a round trip later).
    for (uint64_t at : v.insertions) {
        const bool said = std::any_of(lost_time_at.begin(), lost_time_at.end(),
                                      [&](uint64_t w) { return at + kRate / 2 >= w && at <= w + kRate / 2; });
        EXPECT_TRUE(said) << "silence put in at recorded frame " << at << "\n" << report;
    }
    if (restarts == 0) {
        EXPECT_LE(v.missing, reported_lost) << report;
    }
}

} // namespace
