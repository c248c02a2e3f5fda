// scripts/demo as a user runs it from a terminal, on the programs of this build (it installs and
// builds nothing then): started in a session of its own, as a terminal starts it, with its
// kernel host, an X server of its own and the control panel, and stopped with Ctrl-C (SIGINT to
// its whole process group) or with SIGINT to its shell alone.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

std::string lastLine (const std::string& text)
{
    auto end = text.find_last_not_of ('\n');
    if (end == std::string::npos)
        return {};
    const auto start = text.rfind ('\n', end);
    return text.substr (start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Whether any process is left in the process group `group`, waiting for the last to go (limited).
bool groupEnds (pid_t group, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::kill (-group, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for (50ms);
    }
    return true;
}

std::string contentOf (const std::string& path)
{
    std::ifstream file (path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST (DemoScript, CtrlCStopsEverythingItStartedSaysStoppedAndEndsWith0)
{
    enum class Start { terminal, scriptJob };
    struct Case {
        const char* what;
        Start start;
        bool wholeGroup;
    };
    const Case cases[] = {
        { "Ctrl-C in its terminal (SIGINT to the whole process group)", Start::terminal, true },
        { "SIGINT to its shell alone", Start::terminal, false },
        // A script's background job starts with SIGINT ignored; the programs it starts catch it.
        { "a script's background job (sh -c 'demo & wait'), SIGINT to the demo", Start::scriptJob, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE (c.what);
        char pattern[] = "/tmp/zelk-demo-XXXXXX";
        ASSERT_NE (::mkdtemp (pattern), nullptr);
        const std::string dir = pattern;
        // A build folder of the test's own, for what the demo writes there (its noise file and
        // screenshot), with this build's programs and what they find beside them.
        ::mkdir ((dir + "/build").c_str(), 0700);
        for (const std::string folder : { "bin", "lib", "libexec", "share" })
            ASSERT_EQ (::symlink ((ZELK_BUILD_DIR "/" + folder).c_str(), (dir + "/build/" + folder).c_str()), 0);
        ::mkdir ((dir + "/home").c_str(), 0700);
        // No display: the demo starts an X server of its own.
        const std::vector<std::string> env { "DISPLAY=", "ZELK_DEMO_PREBUILT=" + dir + "/build", "HOME=" + dir + "/home",
                                             "XDG_CONFIG_HOME=" + dir + "/config", "XDG_RUNTIME_DIR=" + dir,
                                             "ZELKFW_KERNEL_SOCKET=" + dir + "/kernel.sock",
                                             "ZELKFW_SETTINGSD_SOCKET=" + dir + "/settingsd.sock",
                                             "ZELK_MIXERS=zelk-i+loopback,quennet" };
        const std::string script = ZELK_SOURCE_DIR "/scripts/demo";
        const auto argv = c.start == Start::terminal
                              ? std::vector<std::string> { script }
                              : std::vector<std::string> { "/bin/sh", "-c", "\"$0\" & echo \"demo pid $!\"; wait $!", script };
        ChildProcess demo (argv, env, ChildProcess::Input::Null, ChildProcess::Session::Own);
        ASSERT_TRUE (demo.started());
        ASSERT_TRUE (demo.wait_for_stdout ("Ctrl-C here stops the kernel host.", 90s)) << demo.out() << demo.err();
        pid_t shell = demo.pid();
        if (c.start == Start::scriptJob)
            shell = std::stoi (demo.out().substr (demo.out().find ("demo pid ") + 9));

        ::kill (c.wholeGroup ? -demo.pid() : shell, SIGINT);
        // (The script's shell ends with the demo's status.)
        EXPECT_EQ (demo.wait (30s), 0) << demo.out() << demo.err();
        EXPECT_EQ (lastLine (demo.out()), "demo: stopped") << demo.out();
        EXPECT_TRUE (groupEnds (demo.pid(), 10s)) << "a process the demo started is left";
        ::kill (-demo.pid(), SIGKILL);

        // The control panel, stopped with its X server, kept the mixers it showed.
        const auto mixers = contentOf (dir + "/config/Preferences/ZelkFireWire/ZelkFireWire.eap.settings");
        EXPECT_NE (mixers.find ("<MIXER "), std::string::npos) << mixers;
        testing_support::run_program ({ testing_support::program_on_path ("rm"), "-rf", dir }, 10s);
    }
}

} // namespace
