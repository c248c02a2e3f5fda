// The kernel host as users run it: zelkfw-kerneld in its own process, driven by zelkfw-sim.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

namespace {

class KernelHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kerneld-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_socket = m_dir + "/kernel.sock";
        // Folders of the test's own for everything a program may look for in them.
        for (const char* folder : { "/home", "/config", "/run" })
            ASSERT_EQ(::mkdir((m_dir + folder).c_str(), 0700), 0);
        m_own_folders = { "HOME=" + m_dir + "/home", "XDG_CONFIG_HOME=" + m_dir + "/config",
                          "XDG_RUNTIME_DIR=" + m_dir + "/run" };
        m_env = m_own_folders;
        m_env.push_back("ZELKFW_KERNEL_SOCKET=" + m_socket);
        m_env.push_back("ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock");
    }

    std::vector<std::string> own_folders_and(const std::string& setting) const
    {
        std::vector<std::string> env = m_own_folders;
        env.push_back(setting);
        return env;
    }
    void TearDown() override { std::system(("rm -rf -- '" + m_dir + "'").c_str()); }

    std::unique_ptr<ChildProcess> start_host(const std::string& mixers)
    {
        auto host = std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_KERNELD, "--mixers", mixers, "--log", m_dir + "/kernel.log" }, m_env);
        EXPECT_TRUE(host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << host->err();
        return host;
    }

    testing_support::RunResult sim(std::vector<std::string> words)
    {
        words.insert(words.begin(), ZELKFW_SIM);
        return run_program(words, 20s, m_env);
    }

    std::string m_dir;
    std::string m_socket;
    std::vector<std::string> m_own_folders;
    std::vector<std::string> m_env;
};

TEST_F(KernelHostTest, StartsWithTwoMixersOwnedByThisHost)
{
    auto host = start_host("zelk-i,quennet");
    ASSERT_TRUE(host->wait_for_stderr("Zelk Quennet guid:", 10s)) << host->err();
    EXPECT_NE(host->err().find("Zelk FireWire - 4.1.0.14624 (x86_64) Oct  3 2012 02:27:26"), std::string::npos);
    EXPECT_TRUE(std::regex_search(host->err(), std::regex("ZelkFireWireAudio: .*Zelk-i Mixer guid:[0-9a-f]+ connected\\.")))
        << host->err();
    EXPECT_TRUE(std::regex_search(host->err(), std::regex("ZelkFireWireAudio: .*Zelk Quennet guid:[0-9a-f]+ connected\\.")))
        << host->err();

    // Ownership is claimed at the first restart after the arrivals; the list says so.
    bool both_owned = false;
    testing_support::RunResult listed;
    for (int attempt = 0; attempt < 100 && !both_owned; ++attempt) {
        listed = sim({ "list" });
        ASSERT_EQ(listed.status, 0) << listed.err;
        size_t first = listed.out.find("owner this host");
        both_owned = first != std::string::npos && listed.out.find("owner this host", first + 1) != std::string::npos;
        if (!both_owned)
            host->wait_for_stderr("\x01never", 50ms); // lets the driver's 200 ms timer run
    }
    EXPECT_TRUE(both_owned) << listed.out;
    EXPECT_NE(listed.out.find("Zelk-i Mixer"), std::string::npos);
    EXPECT_NE(listed.out.find("Zelk Quennet"), std::string::npos);

    EXPECT_EQ(host->stop(SIGTERM, 20s), 0) << host->err();
}

TEST_F(KernelHostTest, PlugAndUnplugWhileRunning)
{
    auto host = start_host("zelk-i");
    auto plugged = sim({ "plug", "quennet" });
    ASSERT_EQ(plugged.status, 0) << plugged.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(plugged.out, match, std::regex("guid:([0-9a-f]{16})\n")));
    // The driver's own line writes the GUID without leading zeros.
    char unpadded[20];
    std::snprintf(unpadded, sizeof unpadded, "%llx", std::strtoull(match[1].str().c_str(), nullptr, 16));
    EXPECT_TRUE(host->wait_for_stderr(std::string("Zelk Quennet guid:") + unpadded + " connected.", 10s)) << host->err();

    auto unplugged = sim({ "unplug", match[1].str() });
    EXPECT_EQ(unplugged.status, 0) << unplugged.err;
    auto listed = sim({ "list" });
    EXPECT_EQ(listed.out.find(match[1].str()), std::string::npos) << listed.out;

    EXPECT_EQ(sim({ "unplug", "123" }).status, 1);
    EXPECT_EQ(sim({ "plug", "no-such-mixer" }).status, 2);
    EXPECT_EQ(sim({ "bus-reset" }).status, 0);
    EXPECT_EQ(host->stop(SIGTERM, 20s), 0) << host->err();
}

TEST_F(KernelHostTest, RefusesAnUnsupportedUnit)
{
    auto host = start_host("unsupported");
    EXPECT_TRUE(host->wait_for_stderr("ZelkFireWireAudio: unsupported device guid:", 10s)) << host->err();
    EXPECT_EQ(host->stop(SIGTERM, 20s), 0) << host->err();
}

TEST_F(KernelHostTest, SimWithoutAHostSaysSo)
{
    auto result = sim({ "list" });
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot reach the kernel host"), std::string::npos);
}

} // namespace

TEST_F(KernelHostTest, LogFileLinesAreStampedAndWrittenOnce)
{
    auto host = start_host("zelk-i");
    ASSERT_TRUE(host->wait_for_stderr("Zelk-i Mixer guid:", 10s)) << host->err();
    EXPECT_EQ(host->stop(SIGTERM, 20s), 0) << host->err();

    std::ifstream file(m_dir + "/kernel.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    const std::regex stamped("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} .*");
    size_t version_lines = 0;
    for (const std::string& line : lines) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        version_lines += line.find("Zelk FireWire - 4.1.0.14624") != std::string::npos;
    }
    EXPECT_EQ(version_lines, 1u);
}

TEST_F(KernelHostTest, HostsOnTwoSocketsKeepTheirOwnSettingsDaemons)
{
    // Each host in a folder of its own, the settings daemon left to its default.
    const std::string second_dir = m_dir + "/second";
    ASSERT_EQ(::mkdir(second_dir.c_str(), 0700), 0);
    const std::vector<std::string> default_daemon = own_folders_and("ZELKFW_SETTINGSD_SOCKET=");
    auto first = std::make_unique<ChildProcess>(
        std::vector<std::string> { ZELKFW_KERNELD, "--socket", m_socket, "--mixers", "" }, default_daemon);
    ASSERT_TRUE(first->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << first->err();
    const std::string first_daemon = m_dir + "/settingsd.sock";
    ASSERT_EQ(::access(first_daemon.c_str(), F_OK), 0) << "the settings daemon follows the kernel socket";

    auto second = std::make_unique<ChildProcess>(
        std::vector<std::string> { ZELKFW_KERNELD, "--socket", second_dir + "/kernel.sock", "--mixers", "" },
        default_daemon);
    ASSERT_TRUE(second->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << second->err();
    EXPECT_EQ(::access((second_dir + "/settingsd.sock").c_str(), F_OK), 0);
    EXPECT_EQ(second->stop(SIGTERM, 20s), 0) << second->err();
    EXPECT_EQ(::access(first_daemon.c_str(), F_OK), 0) << "the second host removed the first one's socket";

    // A host told to listen where the first one's settings daemon lives is refused, is told
    // which host holds it, and leaves it.
    auto third = std::make_unique<ChildProcess>(
        std::vector<std::string> { ZELKFW_KERNELD, "--socket", second_dir + "/kernel.sock", "--mixers", "" },
        own_folders_and("ZELKFW_SETTINGSD_SOCKET=" + first_daemon));
    EXPECT_EQ(third->wait(20s), 1) << third->err();
    EXPECT_NE(third->err().find("settings daemon"), std::string::npos) << third->err();
    EXPECT_NE(third->err().find(first_daemon + " is in use by zelkfw-kerneld (pid " + std::to_string(first->pid()) + ")"),
              std::string::npos)
        << third->err();
    EXPECT_NE(third->err().find("ZELKFW_SETTINGSD_SOCKET"), std::string::npos) << third->err();
    EXPECT_EQ(::access(first_daemon.c_str(), F_OK), 0);

    EXPECT_EQ(first->stop(SIGTERM, 20s), 0) << first->err();
    EXPECT_NE(::access(first_daemon.c_str(), F_OK), 0) << "a host removes its own settings daemon socket";
}

// A socket path that names something else, by mistake: it is kept, and the host says what it is.
TEST_F(KernelHostTest, ASocketPathThatIsNotASocketIsKept)
{
    const std::string file = m_dir + "/notes.txt";
    std::ofstream(file) << "keep me\n";
    const std::string folder = m_dir + "/folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        const char* said;
    };
    for (const Case& c : { Case { file, " is a regular file, not a socket" },
                           Case { folder, " is a directory, not a socket" } }) {
        const auto result = run_program({ ZELKFW_KERNELD, "--socket", c.path, "--mixers", "" }, 20s, m_env);
        EXPECT_EQ(result.status, 1) << c.path << ": " << result.err;
        EXPECT_NE(result.err.find("zelkfw-kerneld: " + c.path + c.said), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
    std::ifstream kept(file);
    std::string line;
    EXPECT_TRUE(std::getline(kept, line) && line == "keep me") << "the file named as the socket is gone";
    struct stat st {};
    EXPECT_TRUE(::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Every allocation the host shares with its clients is a file of its own: under a file-size limit
// below one of them the set-up fails, and the host says so and ends with status 1, whichever part
// met it first: the driver log service (a page), the audio engine (a page, without the service),
// the driver's MIDI buffers (a limit above a page).
TEST_F(KernelHostTest, AFileSizeLimitBelowWhatItSharesFailsTheSetUpWithAMessage)
{
    const struct {
        const char* limit;
        const char* option;
    } cases[] = { { "--fsize=1000", "" }, { "--fsize=1000", "--no-log-service" }, { "--fsize=8192", "" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " " + c.option);
        std::vector<std::string> words = { testing_support::program_on_path("prlimit"), c.limit, "--", ZELKFW_KERNELD, "--socket", m_socket };
        if (*c.option)
            words.push_back(c.option);
        const auto result = run_program(words, 20s, m_env);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("zelkfw-kerneld: cannot make the memory it shares with its clients (File too large)\n"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_NE(::access(m_socket.c_str(), F_OK), 0) << "no socket is left";
    }
}

// A host that cannot serve its socket says which one and why before it loads the driver: nothing
// is bound (the settings daemon's socket neither), no mixer is plugged, no "ready" is printed.
TEST_F(KernelHostTest, AHostThatCannotServeItsSocketSaysWhyBeforeItLoadsTheDriver)
{
    const std::string folder = m_dir + "/run/zelkfw";
    const std::string per_user = folder + "/kernel.sock";
    // The per-user folder, the settings daemon beside the kernel socket as by default.
    std::vector<std::string> per_user_env = own_folders_and("ZELKFW_KERNEL_SOCKET=");
    per_user_env.push_back("ZELKFW_SETTINGSD_SOCKET=");
    std::unique_ptr<ChildProcess> first;
    const struct {
        const char* name;
        uid_t owner; // of the per-user folder; 0 for this user's
        mode_t mode; // of the per-user folder; 0: none made, the kernel socket taken by a first host
        std::string said;
    } cases[] = {
        { "a folder of another user", 1002, 0755,
          "cannot listen at " + per_user + ": the socket folder " + folder + " belongs to user 1002, not to you" },
        { "a folder writable by others", 0, 0777,
          "cannot listen at " + per_user + ": the socket folder " + folder + " is writable by others (mode 0777)" },
        { "a socket in use, without the settings daemon", 0, 0, m_socket + " is in use by zelkfw-kerneld (pid " },
    };
    for (const auto& c : cases) {
        if (c.owner != 0 && ::geteuid() != 0)
            continue; // making another user's folder needs root
        std::vector<std::string> argv = { ZELKFW_KERNELD, "--mixers", "zelk-i" };
        if (c.mode != 0) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
            ASSERT_EQ(::chown(folder.c_str(), c.owner == 0 ? ::geteuid() : c.owner, c.owner == 0 ? ::getegid() : c.owner), 0);
        } else {
            first = start_host("");
            argv.push_back("--no-settings-daemon");
        }
        const auto result = run_program(argv, 20s, c.mode != 0 ? per_user_env : m_env);
        EXPECT_EQ(result.status, 1) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find("zelkfw-kerneld: " + c.said), std::string::npos) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err.find("Zelk FireWire -"), std::string::npos) << c.name << ": the driver was loaded";
        EXPECT_EQ(result.err.find("connected"), std::string::npos) << c.name << ": a mixer was plugged in";
        if (c.mode != 0) {
            for (const char* name : { "/kernel.sock", "/settingsd.sock", "/kernel.sock.lock", "/settingsd.sock.lock" })
                EXPECT_NE(::access((folder + name).c_str(), F_OK), 0) << c.name << ": " << name << " made";
            ASSERT_EQ(::rmdir(folder.c_str()), 0) << c.name;
        }
    }
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stop(SIGTERM, 20s), 0) << first->err();
}
