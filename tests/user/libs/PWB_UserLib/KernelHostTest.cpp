// The kernel host's log service reached by a user process: the host runs in the test process
// with its socket in a temporary folder; the user log client runs in a child process (the
// driver in the host is itself a log client under the same names, so the two cannot share a
// process). Kernel and user entries land in the same rings, through the same shared state.

#include "ChildProcess.h"

#include <KernelHost.h>
#include <logservice/PWBDriverLogService.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using zelk::sim::LogRecord;

class UserLogKernelHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zelk-userlog-host-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
        kerneld::KernelHostOptions options;
        options.socket_path = m_folder + "/kernel.sock";
        options.settings_daemon = false;
        std::string error;
        m_host = kerneld::KernelHost::start(options, error);
        ASSERT_TRUE(m_host) << error;
        ASSERT_NE(m_host->log_service(), nullptr);
    }

    void TearDown() override
    {
        m_host.reset();
        ::rmdir(m_folder.c_str());
    }

    testing_support::RunResult runProbe(int count)
    {
        return testing_support::run_program({ USERLOG_PROBE, std::to_string(count) }, std::chrono::seconds(30),
                                            { "ZELKFW_KERNEL_SOCKET=" + m_host->socket_path() });
    }

    std::string m_folder;
    std::unique_ptr<kerneld::KernelHost> m_host;
};

TEST_F(UserLogKernelHostTest, AUserProcessAndTheDriverLogIntoTheSameRings)
{
    zelk::sim::PWBDriverLogService& service = *m_host->log_service();
    service.standard().set_enable_flags(0x10100); // device access traces (and the driver's traces)
    service.realtime().set_enable_flags(0x4200);  // MIDI details

    const testing_support::RunResult probe = runProbe(5);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "open 0x00000000 std 0x00010100 rlt 0x00004200\n"
                         "close 0x00000000 std 0x00000000 rlt 0x00000000\n");
    EXPECT_EQ(service.openUserClients(), 0u);

    // The driver, a kernel client of the same service, still logs: its unit driver traces its
    // start when a mixer appears.
    std::string error;
    ASSERT_TRUE(m_host->sim().plug("zelk-i", error)) << error;

    // The unit driver starts on the registry's thread: collect until its trace arrived.
    int user = 0;
    int driver = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (driver == 0 && std::chrono::steady_clock::now() < deadline) {
        for (const LogRecord& record : service.standard().read_new()) {
            if (record.message_id >> 13 == 1001) {
                EXPECT_EQ(record.category, 0x10100u);
                EXPECT_EQ(record.args[0], user++);
            } else if (record.message_id >> 13 >= 200 && record.message_id >> 13 <= 210) {
                ++driver;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(user, 5);
    EXPECT_GT(driver, 0);

    const auto rlt = service.realtime().read_new();
    ASSERT_EQ(rlt.size(), 5u);
    EXPECT_EQ(rlt[4].message_id >> 13, 290u);
    EXPECT_EQ(rlt[4].category, 0x4200u);
    EXPECT_TRUE(service.standard().guards_intact());
}

TEST_F(UserLogKernelHostTest, WithoutTheServiceTheUserProcessRunsTheSame)
{
    m_host.reset();
    kerneld::KernelHostOptions options;
    options.socket_path = m_folder + "/kernel.sock";
    options.settings_daemon = false;
    options.log_service = false;
    std::string error;
    m_host = kerneld::KernelHost::start(options, error);
    ASSERT_TRUE(m_host) << error;

    const testing_support::RunResult probe = runProbe(3);
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.out, "open 0xe00002bc std 0x00000000 rlt 0x00000000\n"
                         "close 0xe00002bc std 0x00000000 rlt 0x00000000\n");
    EXPECT_EQ(probe.err, "");
}

} // namespace
