// The driver's wake-up as the kernel makes it: a local stream socket connected through the
// kernel socket layer to the daemon's path, closed at once without data.

#include "settingsd/SettingsDaemonListener.h"
#include "ScopedEnvironment.h"
#include "TestSockets.h"

#include <gtest/gtest.h>
#include <kern/LocalSockets.h>
#include <sys/kpi_socket.h>

#include <cstring>
#include <future>
#include <sys/stat.h>
#include <memory>
#include <thread>

namespace {

using namespace settingsd_test;
using namespace std::chrono_literals;
using zelk::sim::SettingsDaemonListener;

// What the driver does, with the path the daemon's rule gives.
errno_t wake_daemon()
{
    const std::string path = kern::settings_daemon_socket_path();
    const char* name = path.c_str();
    socket_t so = nullptr;
    if (errno_t error = sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so))
        return error;
    sockaddr_un address {};
    address.sun_len = static_cast<unsigned char>(std::strlen(name) + 2);
    address.sun_family = 1;
    std::strncpy(address.sun_path, name, sizeof address.sun_path - 1);
    const errno_t error = sock_connect(so, reinterpret_cast<const sockaddr*>(&address), 0);
    sock_close(so);
    return error;
}

class KernelWakeUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.path().empty());
        m_environment.set("ZELKFW_SETTINGSD_SOCKET", m_folder.path() + "/run/settingsd.sock");
    }

    TempFolder m_folder;
    ScopedEnvironment m_environment;
};

TEST_F(KernelWakeUp, ReachesTheListenerWhichCountsIt)
{
    int error = -1;
    auto listener = SettingsDaemonListener::create(kern::settings_daemon_socket_path(), error);
    ASSERT_TRUE(listener) << std::strerror(error);
    EXPECT_EQ(listener->path(), m_folder.path() + "/run/settingsd.sock");

    EXPECT_EQ(wake_daemon(), 0);
    EXPECT_EQ(wake_daemon(), 0);
    EXPECT_TRUE(listener->wait_for_connections(2, 10s));
    EXPECT_EQ(listener->connections(), 2u);
}

TEST_F(KernelWakeUp, AnAbsentDaemonGivesThePlatformsErrorNumbers)
{
    // No socket file at all: "no such file", 2.
    EXPECT_EQ(wake_daemon(), 2);

    // A socket file nobody listens on: "connection refused", 61.
    {
        int error = -1;
        auto listener = SettingsDaemonListener::create(kern::settings_daemon_socket_path(), error);
        ASSERT_TRUE(listener) << std::strerror(error);
    }
    ASSERT_TRUE(leave_stale_socket(kern::settings_daemon_socket_path()));
    EXPECT_EQ(wake_daemon(), 61);
}

// A daemon that has stopped taking connections is refused at once, as the platform's local
// sockets refuse when the listener's queue is full: the driver's thread that wakes it is not held.
TEST_F(KernelWakeUp, ADaemonWhoseQueueIsFullRefusesAtOnce)
{
    ASSERT_EQ(::mkdir((m_folder.path() + "/run").c_str(), 0700), 0);
    FullListener daemon(kern::settings_daemon_socket_path());
    ASSERT_TRUE(daemon.ok());
    // On a thread of its own, so that a wake-up that waits fails the test instead of holding it.
    auto woken = std::make_shared<std::promise<errno_t>>();
    std::thread([woken] { woken->set_value(wake_daemon()); }).detach();
    std::future<errno_t> result = woken->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the wake-up waits on the full queue";
    EXPECT_EQ(result.get(), 61);
}

} // namespace
