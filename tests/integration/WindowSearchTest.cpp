// The shared search for a program's window on a test's own X display, while another client
// replaces windows on it as a program does while it starts: a search that walks past a window
// destroyed meanwhile fails, and the wait goes on until the control panel, held back until then,
// shows its window.

#include "ChildProcess.h"
#include "WindowSearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: its macros (None, Bool, Status) would change the names of what follows it.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

// A client of the display that makes a batch of windows and destroys them, again and again,
// until stopped.
class WindowChurn {
public:
    explicit WindowChurn(const std::string& display)
        : m_display(XOpenDisplay(display.c_str()))
    {
        if (m_display != nullptr)
            m_thread = std::thread([this] { run(); });
    }
    ~WindowChurn()
    {
        stop();
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    WindowChurn(const WindowChurn&) = delete;
    WindowChurn& operator=(const WindowChurn&) = delete;

    bool ok() const { return m_display != nullptr; }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        const Window root = DefaultRootWindow(m_display);
        while (!m_stop) {
            Window windows[20];
            for (Window& window : windows)
                window = XCreateSimpleWindow(m_display, root, 0, 0, 10, 10, 0, 0, 0);
            XSync(m_display, False);
            for (Window window : windows)
                XDestroyWindow(m_display, window);
            XSync(m_display, False);
        }
    }

    Display* m_display;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

class WindowSearchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-window-search-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        for (const char* sub : { "/home", "/config", "/runtime", "/resources" })
            ASSERT_EQ(::mkdir((dir + sub).c_str(), 0700), 0);
        xserver = std::make_unique<ChildProcess>(std::vector<std::string> { testing_support::program_on_path("Xvfb"),
            "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE(xserver->wait_for_stdout_until([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
            << xserver->err();
        display = ":" + xserver->out().substr(0, xserver->out().find('\n'));
        env = { "DISPLAY=" + display, "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
                "XDG_RUNTIME_DIR=" + dir + "/runtime", "ZELKFW_KERNEL_SOCKET=" + dir + "/runtime/kernel.sock",
                "ZELKFW_SETTINGSD_SOCKET=" + dir + "/runtime/settingsd.sock", "ZELK_CPL_RESOURCES=" + dir + "/resources" };
    }

    void TearDown() override
    {
        if (xserver)
            xserver->stop(SIGTERM, 5s);
        testing_support::run_program({ testing_support::program_on_path("rm"), "-rf", dir }, 10s);
    }

    std::string dir;
    std::string display;
    std::vector<std::string> env;
    std::unique_ptr<ChildProcess> xserver;
};

TEST_F(WindowSearchTest, APanelHeldBackWhileWindowsAreReplacedIsFoundOnceItShowsItsWindow)
{
    WindowChurn churn(display);
    ASSERT_TRUE(churn.ok());
    ChildProcess panel({ ZELK_CPL }, env);
    ASSERT_TRUE(panel.started());
    ASSERT_EQ(::kill(panel.pid(), SIGSTOP), 0);

    // The wait searches meanwhile; the panel goes on once a search has failed on a window
    // destroyed while it walked past.
    std::mutex mutex;
    std::condition_variable searched;
    int failed = 0;
    auto waiting = std::async(std::launch::async, [&] {
        return testing_support::wait_for_windows("Zelk-i Control", env, 30s, {}, [&](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++failed;
            searched.notify_all();
        });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(searched.wait_for(lock, 20s, [&] { return failed > 0; })) << "no search met a replaced window";
    }
    churn.stop();
    ASSERT_EQ(::kill(panel.pid(), SIGCONT), 0);

    const auto shown = waiting.get();
    EXPECT_TRUE(shown.ok) << shown.why << "\n" << panel.err();
    EXPECT_EQ(panel.stop(SIGTERM, 10s), 0) << panel.err();
}

} // namespace
