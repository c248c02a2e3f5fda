// Zelk-i Control as a user starts it: the kernel host and the program as separate processes on
// their own X server (Xvfb), driven with real input events (xdotool). Another client checks the
// driver's state; a screenshot of each tab is saved in the build folder.

#include "../../../../integration/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

// The full path of a program found on PATH (the child processes are started without a search).
std::string tool (const std::string& name)
{
    std::istringstream path (std::getenv ("PATH") != nullptr ? std::getenv ("PATH") : "/usr/bin:/bin");
    for (std::string folder; std::getline (path, folder, ':');)
        if (::access ((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    return name;
}

class ControlPanelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-cpl-e2e-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        // A display of our own, numbered by the server (so tests run side by side).
        xserver = std::make_unique<ChildProcess> (
            std::vector<std::string> { tool ("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE (xserver->wait_for_stdout_until ([] (const std::string& out) { return out.find ('\n') != std::string::npos; }, 20s))
            << xserver->err();
        display = ":" + xserver->out().substr (0, xserver->out().find ('\n'));
        env = { "DISPLAY=" + display, "ZELKFW_KERNEL_SOCKET=" + dir + "/kernel.sock", "XDG_RUNTIME_DIR=" + dir,
                "XDG_CONFIG_HOME=" + dir + "/config", "ZELKFW_SETTINGSD_SOCKET=" + dir + "/settingsd.sock", "HOME=" + dir + "/home" };
    }

    void TearDown() override
    {
        panel.reset();
        kernel.reset();
        if (xserver)
            xserver->stop (SIGTERM, 5s);
        run_program ({ tool ("rm"), "-rf", dir }, 10s);
    }

    void startKernel (const std::string& mixers)
    {
        kernel = std::make_unique<ChildProcess> (std::vector<std::string> { ZELKFW_KERNELD, "--mixers", mixers }, env);
        ASSERT_TRUE (kernel->wait_for_stdout ("ready", 20s)) << kernel->err();
    }

    std::unique_ptr<ChildProcess> startPanel() { return std::make_unique<ChildProcess> (std::vector<std::string> { ZELK_CPL }, env); }

    testing_support::RunResult x (std::vector<std::string> argv, std::chrono::milliseconds limit = 20s)
    {
        return run_program (argv, limit, env);
    }

    // The id of the visible window with exactly this title (waiting for it).
    std::string window (const std::string& title)
    {
        auto found = x ({ tool ("xdotool"), "search", "--sync", "--onlyvisible", "--name", "^" + title + "$" });
        return found.out.substr (0, found.out.find ('\n'));
    }

    // The top-left corner of a window on the screen.
    std::pair<int, int> origin (const std::string& id)
    {
        auto geometry = x ({ tool ("xdotool"), "getwindowgeometry", "--shell", id });
        int wx = 0, wy = 0;
        std::istringstream lines (geometry.out);
        for (std::string line; std::getline (lines, line);) {
            if (line.rfind ("X=", 0) == 0)
                wx = std::stoi (line.substr (2));
            if (line.rfind ("Y=", 0) == 0)
                wy = std::stoi (line.substr (2));
        }
        return { wx, wy };
    }

    void click (const std::string& id, int rx, int ry)
    {
        auto [wx, wy] = origin (id);
        x ({ tool ("xdotool"), "mousemove", "--sync", std::to_string (wx + rx), std::to_string (wy + ry), "click", "1" });
    }

    // Saves the screen as `name`.png in the build folder.
    void screenshot (const std::string& name)
    {
        const std::string file = std::string (ZELK_SCREENSHOT_DIR) + "/" + name + ".png";
        auto shot = x ({ tool ("import"), "-window", "root", file });
        EXPECT_EQ (shot.status, 0) << shot.err;
    }

    std::string probe (const std::vector<std::string>& words)
    {
        std::vector<std::string> argv { ZELK_CPL_PROBE };
        argv.insert (argv.end(), words.begin(), words.end());
        return x (argv).out;
    }

    // Waits until the probe's state contains `text`.
    bool driverShows (const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (probe ({ "state" }).find (text) != std::string::npos)
                return true;
            std::this_thread::sleep_for (100ms);
        }
        return false;
    }

    std::string dir, display;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> xserver, kernel, panel;
};

// The panel's window is mapped 700 x 640 with its own frame: the content starts 1 pixel in and
// below the 26-pixel title bar. Points below are relative to the window's corner.
constexpr int opModeBoxX = 600, opModeBoxY = 123;
constexpr int infoTabX = 112, busTabX = 50, tabY = 53;
constexpr int closeButtonX = 14, closeButtonY = 13;

TEST_F (ControlPanelEndToEndTest, ChangesTheDriverWithRealInputAndKeepsItsPlace)
{
    startKernel ("zelk-i,quennet");
    panel = startPanel();
    const auto id = window ("Zelk-i Control");
    ASSERT_FALSE (id.empty()) << "exit " << panel->stop (SIGTERM, 5s) << "\n" << panel->out() << panel->err();
    ASSERT_TRUE (driverShows ("opmode 1"));
    // The splash of the framework fades out after 4 s.
    std::this_thread::sleep_for (4500ms);
    screenshot ("control-panel-bus");

    // Operation mode: open the box (the current item "Normal Mode" highlighted), the one above
    // ("Lowest Latency"), confirm.
    click (id, opModeBoxX, opModeBoxY);
    std::this_thread::sleep_for (300ms);
    x ({ tool ("xdotool"), "key", "--delay", "100", "Up", "Return" });
    EXPECT_TRUE (driverShows ("opmode 0")) << probe ({ "state" });

    // Another client's change shows in the panel (checked on the screenshot for review).
    EXPECT_EQ (probe ({ "clock", "1" }), "done\n");
    EXPECT_TRUE (driverShows ("clock 1"));

    click (id, infoTabX, tabY);
    std::this_thread::sleep_for (500ms);
    screenshot ("control-panel-info");
    click (id, busTabX, tabY);

    // The event log: Shift+click on the device list.
    auto [wx, wy] = origin (id);
    x ({ tool ("xdotool"), "mousemove", "--sync", std::to_string (wx + 600), std::to_string (wy + 560), "keydown", "shift", "click", "1", "keyup", "shift" });
    const auto log = window ("Event Log window");
    EXPECT_FALSE (log.empty());
    std::this_thread::sleep_for (4500ms);
    screenshot ("control-panel-event-log");

    // A second start hands over to the first and ends.
    auto second = startPanel();
    EXPECT_EQ (second->wait (20s), 0);

    // Closing the window ends the program and keeps its position, with the fixed size.
    click (id, closeButtonX, closeButtonY);
    EXPECT_EQ (panel->wait (20s), 0) << panel->err();
    std::ifstream settings (dir + "/config/ZelkFireWire.settings");
    std::stringstream text;
    text << settings.rdbuf();
    EXPECT_NE (text.str().find ("name=\"mainWindowPos\""), std::string::npos) << text.str();
    EXPECT_NE (text.str().find (" 700 640\""), std::string::npos) << text.str();
}

TEST_F (ControlPanelEndToEndTest, WithoutKernelHostAlertsAndEnds)
{
    panel = startPanel();
    // The alert has the program's name as its title.
    const auto alert = window ("Zelk-i Control");
    ASSERT_FALSE (alert.empty()) << panel->err();
    std::this_thread::sleep_for (500ms);
    screenshot ("control-panel-driver-error");
    x ({ tool ("xdotool"), "key", "Return" });
    EXPECT_EQ (panel->wait (20s), 0) << panel->err();
}

TEST_F (ControlPanelEndToEndTest, WithKernelHostButNoMixerAlertsAndStays)
{
    startKernel ("");
    panel = startPanel();
    window ("Zelk-i Control");
    std::this_thread::sleep_for (500ms);
    x ({ tool ("xdotool"), "key", "Return" });
    // Still running a while later, with its main window.
    EXPECT_EQ (panel->wait (2s), -1);
    EXPECT_FALSE (window ("Zelk-i Control").empty());
    // Stopped by a signal, it still quits in order and keeps its position.
    EXPECT_EQ (panel->stop (SIGTERM, 10s), 0);
    std::ifstream settings (dir + "/config/ZelkFireWire.settings");
    std::stringstream text;
    text << settings.rdbuf();
    EXPECT_NE (text.str().find (" 700 640\""), std::string::npos) << text.str();
}

} // namespace
