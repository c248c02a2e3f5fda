// User processes of the driver, as the control panel and the MIDI plug-in are: zelk-uc-probe
// reaches ZelkFireWire in zelkfw-kerneld through the user-side IOKit library and the host's
// user-client bridge, each probe in a process of its own.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

// Each test gets its own mkdtemp folder, a host process started there, and one environment that
// points both socket variables into that folder; the host and every probe get that same
// environment.
class UserClientIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/uc-integration-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock", "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        m_host = std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i", "--log", m_dir + "/kernel.log" }, m_env);
        // Tests start probes only after the host prints its ready line, so a probe's lookup finds
        // the host already serving.
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }
    void TearDown() override
    {
        // The host is stopped before its folder, which holds its socket and log, is removed.
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    std::unique_ptr<ChildProcess> probe(std::vector<std::string> args)
    {
        // `args` is taken by value, so putting the probe's path first leaves the caller's list
        // alone.
        args.insert(args.begin(), ZELK_UC_PROBE);
        return std::make_unique<ChildProcess>(args, m_env);
    }

    // The "map SIZE INODE" line of a probe's output.
    static std::string map_line(const std::string& out)
    {
        std::smatch match;
        // Returns the first match, or an empty string when no map line was printed.
        return std::regex_search(out, match, std::regex("map [0-9]+ [0-9]+")) ? match.str() : std::string();
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
};

} // namespace

TEST_F(UserClientIntegrationTest, AProcessOpensTheDriverAndHearsAClockChange)
{
    // The probe's list names events that must arrive after the registration's own event 4, so the
    // 4 here asks for a second one; exit 0 means all three came within its limit.
    auto client = probe({ "--clock", "--expect", "3,4,5" });
    EXPECT_EQ(client->wait(30s), 0) << client->out() << client->err();
    EXPECT_NE(client->out().find("version 84103920 4099\n"), std::string::npos) << client->out();
    EXPECT_NE(client->out().find("event 4 (registration)\n"), std::string::npos) << client->out();
    // OLD and NEW may be any numbers, but RESULT must be 00000000, the set-clock call's success.
    EXPECT_TRUE(std::regex_search(client->out(), std::regex("clock [0-9]+ [0-9]+ 00000000\n"))) << client->out();
    // The trailing space makes the size match exactly, not as the prefix of a longer number.
    EXPECT_NE(map_line(client->out()).find("map 1491200 "), std::string::npos) << client->out();
}

TEST_F(UserClientIntegrationTest, TwoProcessesEachGetTheirOwnEventsAndShareTheMidiBlock)
{
    auto listener = probe({ "--expect", "3,5" });
    // The probe prints its map line only after its registration event has arrived, so the
    // changer's clock change cannot come before the listener is registered.
    ASSERT_TRUE(listener->wait_for_stdout("map ", 20s)) << listener->out() << listener->err();
    auto changer = probe({ "--clock", "--expect", "3,5" });
    EXPECT_EQ(changer->wait(30s), 0) << changer->out() << changer->err();
    EXPECT_EQ(listener->wait(30s), 0) << listener->out() << listener->err();

    EXPECT_NE(listener->out().find("event 4 (registration)\n"), std::string::npos) << listener->out();
    EXPECT_NE(changer->out().find("event 4 (registration)\n"), std::string::npos) << changer->out();
    // The same file behind both mappings: the same pages.
    std::string listener_map = map_line(listener->out());
    // Without this check, two probes that both printed no map line would pass the equality below.
    EXPECT_FALSE(listener_map.empty()) << listener->out();
    // Equal lines mean the same size and the same inode, so both processes mapped the same file.
    EXPECT_EQ(listener_map, map_line(changer->out()));
}
