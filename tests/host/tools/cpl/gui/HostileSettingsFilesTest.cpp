// Zelk-i Control started as a user starts it (its own X server, the kernel host with a mixer, a
// home, config and runtime folder of the test's own) with a hostile or special file at one of the
// paths it reads before or while its window opens: the window settings, the defaults
// (ZELK_CPL_RESOURCES) and the mixer settings. Each time it opens its window and stays up, says
// why it refused the file, keeps a refused user file aside and quits in order on SIGTERM.

#include "../../../../integration/ChildProcess.h"
#include "../../../../integration/WindowSearch.h"
#include "../HostileXml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

std::string tool (const std::string& name) { return testing_support::program_on_path (name); }

bool exists (const std::string& path)
{
    struct stat status {};
    return ::lstat (path.c_str(), &status) == 0;
}

std::string contentOf (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile (const std::string& path, const std::string& text)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool (out);
}

// Waits until `done` holds, at most `limit`.
bool waitFor (const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (! done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (50ms);
    }
    return true;
}

class HostileSettingsFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-cpl-hostile-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        for (const char* sub : { "/home", "/config", "/runtime", "/resources", "/config/Preferences", "/config/Preferences/ZelkFireWire" })
            ASSERT_EQ (::mkdir ((dir + sub).c_str(), 0700), 0);
        xserver = std::make_unique<ChildProcess> (
            std::vector<std::string> { tool ("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE (xserver->wait_for_stdout_until ([] (const std::string& out) { return out.find ('\n') != std::string::npos; }, 20s))
            << xserver->err();
        env = { "DISPLAY=:" + xserver->out().substr (0, xserver->out().find ('\n')), "ZELKFW_KERNEL_SOCKET=" + dir + "/runtime/kernel.sock",
                "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir + "/runtime",
                "ZELKFW_SETTINGSD_SOCKET=" + dir + "/runtime/settingsd.sock", "ZELK_CPL_RESOURCES=" + dir + "/resources" };
        kernel = std::make_unique<ChildProcess> (std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i" }, env);
        ASSERT_TRUE (kernel->wait_for_stdout ("ready", 20s)) << kernel->err();
    }

    void TearDown() override
    {
        panel.reset();
        kernel.reset();
        if (xserver)
            xserver->stop (SIGTERM, 5s);
        run_program ({ tool ("rm"), "-rf", dir }, 10s);
    }

    // Starts the panel and checks that it opens its window, stays up and quits in order.
    void startsAndStaysUp (const std::function<bool()>& settled = [] { return true; })
    {
        panel = std::make_unique<ChildProcess> (std::vector<std::string> { ZELK_CPL }, env);
        const auto shown = testing_support::wait_for_windows ("Zelk-i Control", env, 20s);
        ASSERT_TRUE (shown.ok) << shown.why << "\nexit " << panel->stop (SIGKILL, 5s) << "\n" << panel->err();
        EXPECT_TRUE (waitFor (settled, 20s)) << panel->err();
        EXPECT_EQ (panel->wait (500ms), -1) << panel->err();
        EXPECT_EQ (panel->stop (SIGTERM, 10s), 0) << panel->err();
    }

    std::string windowSettings() const { return dir + "/config/ZelkFireWire.settings"; }
    std::string mixerSettings() const { return dir + "/config/Preferences/ZelkFireWire/ZelkFireWire.eap.settings"; }

    std::string dir;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> xserver, kernel, panel;
};

TEST_F (HostileSettingsFilesTest, HostileWindowSettingsAreKeptAsideAndTheWindowOpensCentred)
{
    for (const auto& hostile : cpl_test::hostileXml()) {
        SCOPED_TRACE (hostile.what);
        ASSERT_TRUE (writeFile (windowSettings(), hostile.text));
        ::unlink ((windowSettings() + ".damaged").c_str());
        startsAndStaysUp();
        EXPECT_NE (panel->err().find (windowSettings() + " refused ("), std::string::npos) << panel->err();
        EXPECT_EQ (contentOf (windowSettings() + ".damaged"), hostile.text) << "the refused file is kept as it was";
        EXPECT_NE (contentOf (windowSettings()).find ("name=\"mainWindowPos\""), std::string::npos) << "a new one is written";
    }
}

TEST_F (HostileSettingsFilesTest, HostileDefaultsGiveTheBuiltInValues)
{
    const auto defaults = dir + "/resources/cpl.defs";
    for (const auto& hostile : cpl_test::hostileXml()) {
        SCOPED_TRACE (hostile.what);
        ASSERT_TRUE (writeFile (defaults, hostile.text));
        startsAndStaysUp();
        EXPECT_NE (panel->err().find ("Defaults: " + defaults + " refused ("), std::string::npos) << panel->err();
        EXPECT_EQ (contentOf (defaults), hostile.text) << "the program's own file is only read";
    }
}

TEST_F (HostileSettingsFilesTest, ASpecialFileAtTheMixerSettingsPathIsMovedAsideWithoutBlocking)
{
    const auto aside = mixerSettings() + ".damaged";
    struct Case {
        const char* what;
        std::function<bool()> make;
    };
    const Case cases[] = {
        { "FIFO", [&] { return ::mkfifo (mixerSettings().c_str(), 0600) == 0; } },
        { "folder", [&] { return ::mkdir (mixerSettings().c_str(), 0700) == 0; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE (c.what);
        run_program ({ tool ("rm"), "-rf", mixerSettings(), aside }, 10s);
        ASSERT_TRUE (c.make());
        // Settled once the mixer has been mounted and its settings saved: what stood there went
        // aside and a settings file took its place.
        startsAndStaysUp ([&] {
            struct stat status {};
            return exists (aside) && ::stat (mixerSettings().c_str(), &status) == 0 && S_ISREG (status.st_mode);
        });
        EXPECT_NE (panel->err().find (mixerSettings() + " refused ("), std::string::npos) << panel->err();
    }
    EXPECT_FALSE (exists (dir + "/home/.config")) << "nothing goes to the home folder's config";
}

} // namespace
