// Zelk-i Control as a user starts it: the kernel host and the program as separate processes on
// their own X server (Xvfb) with a real window manager (openbox), so that raising, stacking and
// the close button behave as on a desktop; driven with real input events (xdotool). Another
// client checks the driver's state; a screenshot of each tab is saved in the build folder.

#include "PointerDrag.h"
#include "../../../../integration/ChildProcess.h"
#include "../../../../integration/WindowSearch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <memory>
#include <random>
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

std::string contentOf (const std::string& path)
{
    std::ifstream file (path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ControlPanelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-cpl-e2e-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        dir = pattern;
        ::mkdir ((dir + "/home").c_str(), 0700);
        env = { "DISPLAY=", "HOME=" + dir + "/home", "ZELKFW_KERNEL_SOCKET=" + dir + "/kernel.sock",
                "XDG_RUNTIME_DIR=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
                "ZELKFW_SETTINGSD_SOCKET=" + dir + "/settingsd.sock" };
        startDisplay ("1024x768");
    }

    // A display of our own of `screen` pixels ("WxH"), in place of the one before, numbered by
    // the server (so tests run side by side), with its window manager.
    void startDisplay (const std::string& screen)
    {
        windowManager.reset();
        if (xserver)
            xserver->stop (SIGTERM, 5s);
        xserver = std::make_unique<ChildProcess> (
            std::vector<std::string> { tool ("Xvfb"), "-displayfd", "1", "-screen", "0", screen + "x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE (xserver->wait_for_stdout_until ([] (const std::string& out) { return out.find ('\n') != std::string::npos; }, 20s))
            << xserver->err();
        display = ":" + xserver->out().substr (0, xserver->out().find ('\n'));
        env[0] = "DISPLAY=" + display;
        // The window manager is up once it names its check window on the root window.
        windowManager = std::make_unique<ChildProcess> (std::vector<std::string> { tool ("openbox") }, env);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (x ({ tool ("xprop"), "-root", "_NET_SUPPORTING_WM_CHECK" }).out.find ("window id") == std::string::npos) {
            ASSERT_LT (std::chrono::steady_clock::now(), deadline) << windowManager->err();
            std::this_thread::sleep_for (50ms);
        }
    }

    void TearDown() override
    {
        panel.reset();
        kernel.reset();
        windowManager.reset();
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

    // The panel reads its defaults from a resources folder of the test's own holding `values`
    // ("<VALUE .../>" lines).
    void useDefaults (const std::string& values)
    {
        ::mkdir ((dir + "/resources").c_str(), 0700);
        std::ofstream (dir + "/resources/cpl.defs") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                                                    << values << "</PROPERTIES>\n";
        env.push_back ("ZELK_CPL_RESOURCES=" + dir + "/resources");
    }

    testing_support::RunResult x (std::vector<std::string> argv, std::chrono::milliseconds limit = 20s)
    {
        return run_program (argv, limit, env);
    }

    // The id of the visible window with exactly this title (waiting for it).
    std::string window (const std::string& title)
    {
        const auto found = testing_support::wait_for_windows (title, env, 20s);
        return found.ok ? found.ids.front() : std::string();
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

    // The visible window with exactly this title, or none (without waiting for one to show).
    std::string visible (const std::string& title)
    {
        const auto found = testing_support::visible_windows (title, env);
        EXPECT_TRUE (found.ok) << found.why;
        return found.ids.empty() ? std::string() : found.ids.front();
    }

    // The width and height of a window.
    std::pair<int, int> size (const std::string& id)
    {
        auto geometry = x ({ tool ("xdotool"), "getwindowgeometry", "--shell", id });
        int w = 0, h = 0;
        std::istringstream lines (geometry.out);
        for (std::string line; std::getline (lines, line);) {
            if (line.rfind ("WIDTH=", 0) == 0)
                w = std::stoi (line.substr (6));
            if (line.rfind ("HEIGHT=", 0) == 0)
                h = std::stoi (line.substr (7));
        }
        return { w, h };
    }

    // The panel's main window (700 x 640; its alerts carry the same title), waiting for it.
    std::string mainWindow()
    {
        std::string main;
        testing_support::wait_for_windows ("Zelk-i Control", env, 20s, [&] (const std::vector<std::string>& ids) {
            for (const auto& id : ids)
                if (size (id) == std::make_pair (700, 640))
                    main = id;
            return ! main.empty();
        });
        return main;
    }

    // The window the window manager stacks on top of the others, as xdotool names windows.
    std::string topWindow()
    {
        const auto list = x ({ tool ("xprop"), "-root", "_NET_CLIENT_LIST_STACKING" }).out;
        const auto last = list.rfind ("0x");
        return last == std::string::npos ? std::string() : std::to_string (std::stoul (list.substr (last), nullptr, 16));
    }

    // Saves the part (x, y, w, h) of the window `id` as `name`.png in the build folder; its path.
    std::string shoot (const std::string& name, const std::string& id, int rx, int ry, int w, int h)
    {
        auto [wx, wy] = origin (id);
        const std::string file = std::string (ZELK_SCREENSHOT_DIR) + "/" + name + ".png";
        auto shot = x ({ tool ("import"), "-window", "root", "-crop",
                         std::to_string (w) + "x" + std::to_string (h) + "+" + std::to_string (wx + rx) + "+" + std::to_string (wy + ry),
                         "+repage", file });
        EXPECT_EQ (shot.status, 0) << shot.err;
        return file;
    }

    // How many pixels two pictures of the same size differ in.
    long differingPixels (const std::string& a, const std::string& b)
    {
        auto result = x ({ tool ("compare"), "-metric", "AE", a, b, "null:" });
        try {
            return std::stol (result.err);
        } catch (const std::exception&) {
            ADD_FAILURE() << "compare: " << result.err;
            return -1;
        }
    }

    // Takes pictures until `holds` says what it shows is there, for at most `limit`.
    template <typename Check>
    bool shotComesTo (Check holds, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (holds())
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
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

    // The panel with its firmware pages shown, on a host with one Zelk-i the driver lists: its
    // main window, and the mixer's GUID (16 hex digits).
    void startWithFirmwarePages (std::string& id, std::string& guid)
    {
        useDefaults ("<VALUE name=\"showAdvancedTab\" val=\"1\"/>\n");
        startKernel ("zelk-i");
        panel = startPanel();
        id = mainWindow();
        ASSERT_FALSE (id.empty()) << panel->err();
        ASSERT_TRUE (driverShows ("device "));
        guid = driverLine ("device ").substr (7, 16);
    }

    // The line of the probe's state that starts with `key`.
    std::string driverLine (const std::string& key)
    {
        std::istringstream lines (probe ({ "state" }));
        for (std::string line; std::getline (lines, line);)
            if (line.rfind (key, 0) == 0)
                return line;
        return {};
    }

    // Waits until the probe's line starting with `key` differs from `than`; the new line.
    std::string driverChangesFrom (const std::string& key, const std::string& than)
    {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto line = driverLine (key); ! line.empty() && line != than)
                return line;
            std::this_thread::sleep_for (100ms);
        }
        return than;
    }

    std::string dir, display;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> xserver, windowManager, kernel, panel;

    void showMainMixerOutput (const std::string& id, const std::string& shotName);
    bool muteMainOutput (const std::string& id);
    std::string windowSettings();
    std::string mixerSettings();

    // Whether what `read` returns comes to contain `text` (read again for a while).
    template <typename Read>
    static bool fileComesToHold (Read read, const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read().find (text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for (100ms);
        }
        return true;
    }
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

    // A second start hands over to the first and ends; --version is answered, not handed over.
    auto second = startPanel();
    EXPECT_EQ (second->wait (20s), 0);
    auto version = x ({ ZELK_CPL, "--version" });
    EXPECT_EQ (version.status, 0);
    EXPECT_EQ (version.out, "Zelk-i Control 4.1.0.14624\n");

    // Closing the window ends the program and keeps its position, with the fixed size.
    click (id, closeButtonX, closeButtonY);
    EXPECT_EQ (panel->wait (20s), 0) << panel->err();
    const auto text = windowSettings();
    EXPECT_NE (text.find ("name=\"mainWindowPos\""), std::string::npos) << text;
    EXPECT_NE (text.find (" 700 640\""), std::string::npos) << text;
}

TEST_F (ControlPanelEndToEndTest, StartedWithoutAKernelHostItSaysNoDevicesAndAttachesWhenOneStarts)
{
    panel = startPanel();
    // As on a system whose driver is not loaded: the no-devices alert, titled with the program's
    // name, and the program stays.
    const auto alert = window ("Zelk-i Control");
    ASSERT_FALSE (alert.empty()) << panel->err();
    EXPECT_NE (size (alert), std::make_pair (700, 640));
    screenshot ("control-panel-no-kernel-host");
    x ({ tool ("xdotool"), "key", "Return" });
    const auto id = mainWindow();
    ASSERT_FALSE (id.empty()) << "exit " << panel->wait (1s) << "\n" << panel->err();
    EXPECT_EQ (panel->wait (1s), -1);

    // A kernel host starts: the panel attaches to its bus and changes the driver by real input.
    startKernel ("zelk-i");
    ASSERT_TRUE (driverShows ("opmode 1"));
    EXPECT_TRUE (driverShows ("device "));
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    bool changed = false;
    while (! changed && std::chrono::steady_clock::now() < deadline) {
        // Until the panel has the bus, its box is empty and opens no menu.
        click (id, opModeBoxX, opModeBoxY);
        std::this_thread::sleep_for (300ms);
        x ({ tool ("xdotool"), "key", "--delay", "100", "Up", "Return" });
        for (int look = 0; look < 10 && ! changed; ++look) {
            changed = probe ({ "state" }).find ("opmode 0") != std::string::npos;
            std::this_thread::sleep_for (100ms);
        }
    }
    screenshot ("control-panel-attached-later");
    EXPECT_TRUE (changed) << probe ({ "state" });
    EXPECT_EQ (panel->stop (SIGTERM, 20s), 0) << panel->err();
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
    const auto text = windowSettings();
    EXPECT_NE (text.find (" 700 640\""), std::string::npos) << text;
}

// The menus of the bus page: once one closes, what it covered shows as it was before it opened,
// at once (a picture of the closed menu must not stay on the window).
TEST_F (ControlPanelEndToEndTest, AClosedMenuLeavesNothingBehind)
{
    startKernel ("zelk-i");
    panel = startPanel();
    const auto id = mainWindow();
    ASSERT_FALSE (id.empty()) << panel->err();
    ASSERT_TRUE (driverShows ("opmode 1"));
    std::this_thread::sleep_for (4500ms); // the framework's splash fades out

    struct Menu {
        const char* name;
        int boxX, boxY;            // the combo box
        int firstItemY, secondItemY;
        int x, y, w, h;            // inside what the open menu covers
        const char* driverKey;
    };
    const Menu menus[] = {
        { "sample-rate", 164, 123, 168, 190, 118, 138, 110, 150, "clock " },
        { "operation-mode", opModeBoxX, opModeBoxY, 146, 168, 534, 138, 150, 85, "opmode " },
    };
    // A few picks of each: the picture of a closed menu did not stay every time.
    for (const auto& menu : menus) {
        for (int pick = 0; pick < 4; ++pick) {
            SCOPED_TRACE (std::string (menu.name) + " pick " + std::to_string (pick));
            // A pick restarts the mixer's streams and the page follows: the next pick waits until the
            // box and what its menu covers stay the same over two pictures.
            const auto settledShot = [&] (const char* stage) {
                return shoot (std::string ("menu-") + menu.name + "-settle-" + stage, id, menu.x, menu.y - 30, menu.w, menu.h + 30);
            };
            ASSERT_TRUE (shotComesTo ([&] { return differingPixels (settledShot ("a"), settledShot ("b")) == 0; }, 20s))
                << "the page did not settle";
            const auto before = shoot (std::string ("menu-") + menu.name + "-" + std::to_string (pick) + "-before", id, menu.x, menu.y, menu.w, menu.h);
            const auto driverBefore = driverLine (menu.driverKey);
            const auto region = [&] (const char* stage) {
                return shoot (std::string ("menu-") + menu.name + "-" + std::to_string (pick) + "-" + stage, id, menu.x, menu.y, menu.w, menu.h);
            };
            click (id, menu.boxX, menu.boxY);
            ASSERT_TRUE (shotComesTo ([&] { return differingPixels (before, region ("open")) > 1000; }, 10s))
                << "the menu did not open";
            // An open menu ignores a click in its first 250 ms (the framework's guard against the
            // release of the click that opened it): that long is waited out, not a condition.
            std::this_thread::sleep_for (300ms);
            click (id, menu.boxX, pick % 2 == 0 ? menu.firstItemY : menu.secondItemY);
            EXPECT_NE (driverChangesFrom (menu.driverKey, driverBefore), driverBefore);
            // A ghost stays until the pointer passes over it, and the pointer rests where it picked:
            // what the menu covered must be back well within the limit.
            EXPECT_TRUE (shotComesTo ([&] { return differingPixels (before, region ("after")) < 200; }, 2s))
                << "the closed menu is still painted";
        }
    }
}

// The host-controller report: "Save to file" is reached and pressed by real input, and the report
// is written where the user chose.
TEST_F (ControlPanelEndToEndTest, TheHostControllerReportIsSavedWithItsButton)
{
    useDefaults ("<VALUE name=\"showSystem\" val=\"1\"/>\n");
    ::mkdir ((dir + "/home/Documents").c_str(), 0700);
    startKernel ("zelk-i");
    panel = startPanel();
    const auto id = mainWindow();
    ASSERT_FALSE (id.empty()) << panel->err();
    ASSERT_TRUE (driverShows ("opmode 1"));

    click (id, 112, tabY);  // "System"
    std::this_thread::sleep_for (500ms);
    click (id, 80, 120);    // "Scan now"
    const auto report = window ("OHCI Controller Info");
    ASSERT_FALSE (report.empty());
    EXPECT_EQ (size (report), std::make_pair (520, 520));
    std::this_thread::sleep_for (500ms);
    screenshot ("control-panel-ohci-report");
    click (report, 291, 479); // "Save to file", below the report's text

    const auto chooser = window ("Save OHCI Info to local file...");
    ASSERT_FALSE (chooser.empty()) << "the report's button was not reached";
    click (chooser, 324, 438); // the file name
    x ({ tool ("xdotool"), "key", "ctrl+a" });
    // Return in the name field saves, as "Save" does: the button lies under the framework's
    // splash, which takes the clicks of the window's first two seconds.
    x ({ tool ("xdotool"), "type", "--delay", "20", "controllers" });
    x ({ tool ("xdotool"), "key", "Return" });

    const std::string saved = dir + "/home/Documents/controllers.txt";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (::access (saved.c_str(), R_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (100ms);
    const auto text = contentOf (saved);
    EXPECT_EQ (text.rfind ("\nLooking for OHCI 1394 Host Controllers...\n", 0), 0u) << text;
    EXPECT_NE (text.find ("\n\nDone."), std::string::npos) << text;
    EXPECT_EQ (panel->stop (SIGTERM, 20s), 0) << panel->err();
}

// A loader fault during an upload: its alert comes up on top of the progress window, where the
// user can close it, and the panel goes on.
TEST_F (ControlPanelEndToEndTest, ALoaderFaultDuringAnUploadRaisesItsAlertOnTop)
{
    std::string id, guid;
    ASSERT_NO_FATAL_FAILURE (startWithFirmwarePages (id, guid));

    // A file of several hundred chunks; the mixer answers slowly, so the upload takes a while.
    const std::string file = dir + "/home/update.bin";
    {
        // Bytes that name no product, so the page asks nothing before it uploads.
        std::ofstream out (file, std::ios::binary);
        std::mt19937 bytes (7);
        for (int i = 0; i < 320 * 1024; ++i)
            out.put (static_cast<char> (bytes() & 0xFF));
    }
    EXPECT_EQ (x ({ ZELKFW_SIM, "fault", guid, "delay", "100000", "5" }).status, 0);

    click (id, 144, 234); // "Firmware Utils"
    std::this_thread::sleep_for (500ms);
    click (id, 250, 300); // the upload file
    x ({ tool ("xdotool"), "key", "ctrl+a" });
    x ({ tool ("xdotool"), "type", "--delay", "10", file });
    x ({ tool ("xdotool"), "key", "Return" });
    click (id, 296, 353); // the sector name
    x ({ tool ("xdotool"), "type", "--delay", "10", "extra" });
    click (id, 434, 353); // "upload"

    // The page may first ask whether to go on with a file that names no maker: yes.
    std::string progress;
    const auto started = std::chrono::steady_clock::now() + 20s;
    while ((progress = visible ("Firmware progress...")).empty() && std::chrono::steady_clock::now() < started) {
        if (! visible ("File Upload").empty())
            x ({ tool ("xdotool"), "key", "Return" });
        std::this_thread::sleep_for (200ms);
    }
    if (progress.empty())
        screenshot ("control-panel-upload-not-started");
    ASSERT_FALSE (progress.empty());
    // The user has the progress window in front, then the loader fails.
    click (progress, 20, 20);
    std::this_thread::sleep_for (500ms);
    EXPECT_EQ (x ({ ZELKFW_SIM, "fault", guid, "fail", "100000" }).status, 0);

    const auto alert = window ("File Upload");
    ASSERT_FALSE (alert.empty());
    std::string top;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((top = topWindow()) != alert && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (100ms);
    EXPECT_EQ (top, alert) << "the alert is not on top";
    screenshot ("control-panel-loader-fault");

    // Its OK button, along its bottom, closes it; the upload ends and the panel goes on.
    EXPECT_EQ (x ({ ZELKFW_SIM, "fault", guid, "clear" }).status, 0);
    auto [w, h] = size (alert);
    click (alert, w / 2, h - 25);
    const auto closed = testing_support::wait_for_windows ("Firmware progress...", env, 20s,
                                                           [] (const std::vector<std::string>& ids) { return ids.empty(); });
    EXPECT_TRUE (closed.ok) << closed.why;
    EXPECT_EQ (visible ("File Upload"), "");
    EXPECT_EQ (panel->stop (SIGTERM, 20s), 0) << panel->err();
}

// A "download all" that fails: its alert comes from the flash worker, which waits for it while
// the flash session holds back a quit. Stopped then, the panel closes the alert as it does its
// other windows and ends with status 0 within the stop's grace.
TEST_F (ControlPanelEndToEndTest, StoppedWithADownloadFailureShownItEndsWith0)
{
    std::string id, guid;
    ASSERT_NO_FATAL_FAILURE (startWithFirmwarePages (id, guid));

    click (id, 144, 234); // "Firmware Utils"
    std::this_thread::sleep_for (500ms);
    click (id, 434, 388); // "download all"
    const auto chooser = window ("Save Entire flash to local file...");
    ASSERT_FALSE (chooser.empty()) << "the page's button was not reached";
    click (chooser, 324, 438); // the file name
    x ({ tool ("xdotool"), "key", "ctrl+a" });
    x ({ tool ("xdotool"), "type", "--delay", "20", dir + "/home/flash.bin" });
    // Every transaction with the mixer fails from now on: the download's first one too.
    EXPECT_EQ (x ({ ZELKFW_SIM, "fault", guid, "fail", "100000" }).status, 0);
    // The first Return opens the folder of the path typed, leaving its name; the second saves.
    x ({ tool ("xdotool"), "key", "Return" });
    x ({ tool ("xdotool"), "key", "Return" });
    const auto alert = window ("File Upload");
    ASSERT_FALSE (alert.empty()) << panel->err();
    screenshot ("control-panel-download-failed");

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ (panel->stop (SIGTERM, 20s), 0) << panel->err();
    EXPECT_LT (std::chrono::steady_clock::now() - asked, 5s) << "ended after the stop's 2 s grace";
    EXPECT_NE (::access ((dir + "/home/flash.bin").c_str(), F_OK), 0) << "a failed download left a file";
}

// The master mute and Direct Out of a Zelk-i Mixer page, at the window's normal size, reached by
// scrolling the page, reach the mixer's EAP space as another client reads it.
constexpr int horizontalThumbX = 60, horizontalBarY = 617, verticalBarX = 480, verticalThumbY = 300;
constexpr int masterMuteX = 434, masterMuteY = 505, directOutX = 413, directOutY = 557;

// The Zelk-i's "Main" mixer page, scrolled to its output strip and direct-out switch.
void ControlPanelEndToEndTest::showMainMixerOutput (const std::string& id, const std::string& shotName)
{
    click (id, 177, 234); // "Main"
    std::this_thread::sleep_for (1000ms);
    screenshot (shotName);

    // The page is larger than its tab: drag the thumb of its horizontal scroll bar to the right
    // end (the output strip comes into view), then that of the vertical one to the bottom (the
    // direct-out switch below the strips).
    auto drag = [&] (int fromX, int fromY, int toX, int toY) {
        auto [wx, wy] = origin (id);
        auto words = cpl_test::dragWords (wx + fromX, wy + fromY, wx + toX, wy + toY);
        words.insert (words.begin(), tool ("xdotool"));
        x (words);
        std::this_thread::sleep_for (300ms);
    };
    drag (horizontalThumbX, horizontalBarY, horizontalThumbX + 500, horizontalBarY);
    drag (verticalBarX, verticalThumbY, verticalBarX, verticalThumbY + 400);
    screenshot (shotName + "-scrolled");
}

// Clicks the main mix's master mute; whether the mixer's row of the main output then is silent.
bool ControlPanelEndToEndTest::muteMainOutput (const std::string& id)
{
    const std::string silent = "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
    const auto mutedBefore = probe ({ "mixer", "3" });
    EXPECT_NE (mutedBefore, silent);
    click (id, masterMuteX, masterMuteY);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (probe ({ "mixer", "3" }) == mutedBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (100ms);
    return probe ({ "mixer", "3" }) == silent;
}

TEST_F (ControlPanelEndToEndTest, MasterMuteAndDirectOutOfAMixerPageReachTheMixer)
{
    startKernel ("zelk-i");
    panel = startPanel();
    const auto id = mainWindow();
    ASSERT_FALSE (id.empty()) << panel->err();
    ASSERT_TRUE (driverShows ("device "));
    showMainMixerOutput (id, "control-panel-mixer-main");

    const auto routerBefore = probe ({ "router", "2" });
    EXPECT_TRUE (muteMainOutput (id));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    click (id, directOutX, directOutY);
    while (probe ({ "router", "2" }) == routerBefore && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (100ms);
    // Out 1/2 come from the host instead of the mixer.
    std::istringstream entries (probe ({ "router", "2" }));
    std::vector<unsigned long> router;
    for (unsigned long entry = 0; entries >> entry;)
        router.push_back (entry);
    ASSERT_GT (router.size(), 24u);
    EXPECT_EQ (router[1 + 22], 0x40b0u);
    EXPECT_EQ (router[1 + 23], 0x41b1u);
}

// Stopped by a signal while the kernel host stops too (as Ctrl-C in the terminal stops both), the
// panel saves its place and ends with status 0.
TEST_F (ControlPanelEndToEndTest, StoppedWhileTheKernelHostStopsItSavesAndEndsWith0)
{
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE (signal == SIGTERM ? "SIGTERM" : "SIGINT");
        ::unlink ((dir + "/config/ZelkFireWire.settings").c_str());
        startKernel ("zelk-i");
        panel = startPanel();
        const auto id = mainWindow();
        ASSERT_FALSE (id.empty()) << panel->err();
        ASSERT_TRUE (driverShows ("device "));
        click (id, 177, 234); // "Main": its meters read the mixer all the time
        std::this_thread::sleep_for (500ms);

        ::kill (kernel->pid(), signal);
        ::kill (panel->pid(), signal);
        EXPECT_EQ (panel->wait (20s), 0) << panel->err();
        EXPECT_EQ (panel->err().find ("terminate called"), std::string::npos) << panel->err();
        kernel->wait (20s);
        const auto text = windowSettings();
        EXPECT_NE (text.find (" 700 640\""), std::string::npos) << text;
        panel.reset();
        kernel.reset();
    }
}

// Stopped by SIGTERM while the kernel host and its X server stop too (as a script stops all it
// started), with a mixer page open: the panel's last kit notifications come while it ends, and
// it still saves its place and ends with status 0.
TEST_F (ControlPanelEndToEndTest, StoppedWithItsXServerAndTheKernelHostItSavesAndEndsWith0)
{
    startKernel ("zelk-i,quennet");
    panel = startPanel();
    const auto id = mainWindow();
    ASSERT_FALSE (id.empty()) << panel->err();
    ASSERT_TRUE (driverShows ("device "));
    click (id, 177, 234); // "Main"
    std::this_thread::sleep_for (500ms);

    ::kill (panel->pid(), SIGTERM);
    ::kill (kernel->pid(), SIGTERM);
    ::kill (xserver->pid(), SIGTERM);
    EXPECT_EQ (panel->wait (20s), 0) << panel->err();
    EXPECT_EQ (panel->err().find ("terminate called"), std::string::npos) << panel->err();
    const auto text = windowSettings();
    EXPECT_NE (text.find (" 700 640\""), std::string::npos) << text;
}

// The panel's settings files, as they stand on disk.
std::string ControlPanelEndToEndTest::windowSettings() { return contentOf (dir + "/config/ZelkFireWire.settings"); }
std::string ControlPanelEndToEndTest::mixerSettings()
{
    return contentOf (dir + "/config/Preferences/ZelkFireWire/ZelkFireWire.eap.settings");
}

// A change is on disk about a second after it was made, whatever stops the panel then. Here its
// X server and the kernel host stop together with no stop asked of the panel: it says so and
// ends with status 1, and its settings hold the window's new place and the mute just made, by
// real input, a moment before.
TEST_F (ControlPanelEndToEndTest, ItsDisplayLostItSaysSoEndsWith1AndKeepsEveryChange)
{
    startKernel ("zelk-i");
    panel = startPanel();
    const auto id = mainWindow();
    ASSERT_FALSE (id.empty()) << panel->err();
    ASSERT_TRUE (driverShows ("device "));

    // Both reach their files while the panel runs.
    x ({ tool ("xdotool"), "windowmove", "--sync", id, "30", "20" });
    EXPECT_TRUE (fileComesToHold ([this] { return windowSettings(); }, "\"30 20 700 640\"")) << windowSettings();
    showMainMixerOutput (id, "control-panel-sudden-stop");
    EXPECT_TRUE (fileComesToHold ([this] { return mixerSettings(); }, "MUTING=\"0\"")) << mixerSettings();

    // The last changes, then at once the display and the host go.
    x ({ tool ("xdotool"), "windowmove", "--sync", id, "40", "25" });
    ASSERT_TRUE (muteMainOutput (id));
    ::kill (xserver->pid(), SIGKILL);
    ::kill (kernel->pid(), SIGKILL);
    EXPECT_EQ (panel->wait (20s), 1) << panel->err();
    EXPECT_NE (panel->err().find ("Zelk-i Control: lost its X display " + display), std::string::npos) << panel->err();
    EXPECT_NE (windowSettings().find ("\"40 25 700 640\""), std::string::npos) << windowSettings();
    EXPECT_NE (mixerSettings().find ("MUTING=\"1\""), std::string::npos) << mixerSettings();
}

// A place kept from another screen: the window goes back there only where it then lies whole on
// this one, as desktop programs do; elsewhere it is centred, all of it in reach, and on a screen
// smaller than the window its top-left corner is the screen's, so that its title bar and the
// title bar's buttons are in reach. Only the place is taken: the window keeps its size, 700 x 640,
// whatever size the file holds beside the place, and lies whole on the screen at that size.
TEST_F (ControlPanelEndToEndTest, AKeptPlaceOffTheScreenLeavesTheWindowCentred)
{
    startKernel ("zelk-i");
    const std::pair<int, int> centred { (1024 - 700) / 2, (768 - 640) / 2 };
    struct Case {
        const char* kept;
        std::pair<int, int> shown;
        const char* screen = "1024x768";
        // A screenshot of the screen under this name.
        const char* shot = nullptr;
    };
    const Case cases[] = {
        { "600 400 700 640", centred },     // kept on a larger screen: off the right and the bottom
        { "100 300 700 640", centred },     // off the bottom only
        { "-200 50 700 640", centred },     // off the left
        { "1500 900 700 640", centred },    // on a screen no longer there
        { "100 50 700 640", { 100, 50 } },  // whole on the screen
        { "324 128 700 640", { 324, 128 } }, // in its bottom right corner
        { "2147483647 2147483647 2147483647 2147483647", centred }, // its edges beyond what an int holds
        // Another size kept: the place only.
        { "10 10 300 200", { 10, 10 }, "1024x768", "control-panel-kept-size-300x200" },
        { "50 50 10 10", { 50, 50 } },
        { "200 100 900 700", { 200, 100 } }, // whole at the window's size, not at the one kept
        { "400 200 300 200", centred },      // whole at the size kept, not at the window's
        { "", { 0, 0 }, "800x600" },            // a screen shorter than the window: none kept
        { "50 0 700 640", { 0, 0 }, "800x600" }, // nor a place there
        { "", { 0, 0 }, "640x480" },            // narrower and shorter
    };
    std::string screen = "1024x768";
    for (const auto& c : cases) {
        SCOPED_TRACE (std::string (c.kept) + " on " + c.screen);
        if (screen != c.screen) {
            screen = c.screen;
            startDisplay (screen);
        }
        ::mkdir ((dir + "/config").c_str(), 0700);
        std::ofstream (dir + "/config/ZelkFireWire.settings")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  <VALUE name=\"mainWindowPos\" val=\"" << c.kept
            << "\"/>\n</PROPERTIES>\n";
        panel = startPanel();
        const auto id = window ("Zelk-i Control");
        ASSERT_FALSE (id.empty()) << panel->err();
        EXPECT_EQ (size (id), std::make_pair (700, 640));
        EXPECT_EQ (origin (id), c.shown);
        if (c.shot != nullptr)
            screenshot (c.shot);
        else if (screen != "1024x768")
            screenshot ("control-panel-on-" + screen);
        EXPECT_EQ (panel->stop (SIGTERM, 20s), 0) << panel->err();
        panel.reset();
    }
}

// Without an X display the panel says that it needs one and ends with status 1; --help and
// --version need none.
TEST_F (ControlPanelEndToEndTest, WithoutAnXDisplayItSaysSoAndEndsWith1)
{
    for (const std::string& value : { std::string ("DISPLAY="), std::string ("DISPLAY=:65000") }) {
        SCOPED_TRACE (value);
        auto withDisplay = env;
        withDisplay[0] = value;
        const auto result = run_program ({ ZELK_CPL }, 20s, withDisplay);
        EXPECT_EQ (result.status, 1) << result.err;
        EXPECT_NE (result.err.find ("Zelk-i Control: needs an X display"), std::string::npos) << result.err;
        EXPECT_EQ (result.out, "");

        const auto help = run_program ({ ZELK_CPL, "--help" }, 20s, withDisplay);
        EXPECT_EQ (help.status, 0) << help.err;
        EXPECT_NE (help.out.find ("Usage: Zelk-i Control"), std::string::npos) << help.out;
    }
}

} // namespace
