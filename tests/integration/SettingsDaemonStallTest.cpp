// The kernel host wakes the settings daemon by connecting to its socket. A daemon that has
// stopped taking connections (its queue full) must cost the host nothing: it still makes its own
// socket, serves a play that changes the rate (which wakes the daemon again from the driver's
// work loop) and ends soon after SIGTERM. Each case fixes when the daemon stalls by taking, or
// not, the host's first wake-up before its queue is filled.

#include "ChildProcess.h"
#include "SineWav.h"
#include "StalledListener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::StalledListener;

namespace {

struct StallCase {
    const char* name;
    bool takes_first_wake_up; // the daemon answers the host's start, then stalls
};

const StallCase kStallCases[] = {
    { "StalledFromTheStart", false },
    { "StallsAfterTheFirstWakeUp", true },
};

class SettingsDaemonStallTest : public ::testing::TestWithParam<StallCase> {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/settingsd-stall-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock", "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock",
                  "HOME=" + m_dir, "XDG_CONFIG_HOME=" + m_dir + "/config", "XDG_RUNTIME_DIR=" + m_dir };
    }
    void TearDown() override { std::system(("rm -rf -- '" + m_dir + "'").c_str()); }

    std::string m_dir;
    std::vector<std::string> m_env;
};

TEST_P(SettingsDaemonStallTest, TheHostServesAndStopsWhileTheDaemonTakesNoConnection)
{
    StalledListener daemon(m_dir + "/settingsd.sock");
    ASSERT_TRUE(daemon.ok());
    if (!GetParam().takes_first_wake_up) {
        ASSERT_TRUE(daemon.fill());
    }

    ChildProcess host({ ZELKFW_KERNELD, "--mixers", "zelk-i+loopback", "--no-settings-daemon" }, m_env);
    if (GetParam().takes_first_wake_up) {
        ASSERT_TRUE(daemon.accept_one(20s)) << "the host did not wake the daemon at its start";
        ASSERT_TRUE(daemon.fill());
    }
    ASSERT_TRUE(host.wait_for_stdout("zelkfw-kerneld: ready", 20s)) << "the host made no socket:\n" << host.err();

    // 44100 Hz against the engine's 48000: the rate changes for the play and back after it.
    ASSERT_EQ(zelkfw_audio::WriteWav(m_dir + "/cd.wav", SineFromZero(44100, 4410)), "");
    const auto played = testing_support::run_program({ ZELKFW_AUDIO, "play", m_dir + "/cd.wav" }, 60s, m_env);
    EXPECT_EQ(played.status, 0) << played.err;
    EXPECT_NE(played.out.find("rate_hz=44100 "), std::string::npos) << played.out;

    EXPECT_EQ(host.stop(SIGTERM, 2s), 0) << "the host did not end within 2 s of SIGTERM:\n" << host.err();
}

INSTANTIATE_TEST_SUITE_P(Stalls, SettingsDaemonStallTest, ::testing::ValuesIn(kStallCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
