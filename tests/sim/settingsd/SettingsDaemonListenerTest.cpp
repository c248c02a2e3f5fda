/*
 * Exercises SettingsDaemonListener::create against real local sockets in throwaway folders under
 * /tmp. The tests check that connections are counted and reported, and that a stale socket is
 * replaced while a regular file or a live listener's socket is left alone with a reason. They also
 * check that a folder others may write to is refused only where the path was not named by the
 * user, and that paths the kernel cannot address are rejected. Connections come from connect_once,
 * which closes at once, so each test waits on the count rather than reading it straight away.
 */
#include "settingsd/SettingsDaemonListener.h"
#include "ScopedEnvironment.h"
#include "TestSockets.h"

#include <kern/LocalSockets.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace settingsd_test;
using zelk::sim::SettingsDaemonListener;
using namespace std::chrono_literals;

// lstat tests the entry itself, so a socket file counts as present without being opened.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

TEST(SettingsDaemonListener, CountsEveryConnectionAndRemovesItsSocketWhenDestroyed)
{
    TempFolder folder;
    const std::string path = folder.path() + "/run/settingsd.sock"; // parent made by the listener
    uint64_t last_reported = 0;
    int error = -1;
    {
        // The callback keeps the latest count it was handed; it is read after the listener is
        // gone.
        auto listener = SettingsDaemonListener::create(path, error, [&](uint64_t count) { last_reported = count; });
        ASSERT_TRUE(listener) << std::strerror(error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(listener->connections(), 0u);

        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(connect_once(path), 0);
        EXPECT_TRUE(listener->wait_for_connections(3, 10s));
        EXPECT_EQ(listener->connections(), 3u);
        // A count not yet reached gives false when the wait times out.
        EXPECT_FALSE(listener->wait_for_connections(4, 1ms));
        EXPECT_TRUE(exists(path));
    }
    EXPECT_EQ(last_reported, 3u);
    // Ending the listener removed its socket file, so a connect now finds no file at all.
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(connect_once(path), ENOENT);
}

TEST(SettingsDaemonListener, ReplacesAStaleSocketButKeepsOtherFiles)
{
    TempFolder folder;
    const std::string stale = folder.path() + "/stale.sock";
    ASSERT_TRUE(leave_stale_socket(stale));
    // Bound but never listened on, the file refuses connections, which is what makes it stale.
    EXPECT_EQ(connect_once(stale), ECONNREFUSED);
    int error = -1;
    auto listener = SettingsDaemonListener::create(stale, error);
    ASSERT_TRUE(listener) << std::strerror(error);
    EXPECT_EQ(connect_once(stale), 0);
    EXPECT_TRUE(listener->wait_for_connections(1, 10s));

    const std::string regular = folder.path() + "/not-a-socket";
    std::ofstream(regular) << "keep me";
    std::string why;
    // A regular file at the path is not removed: create fails with EEXIST, gives the reason and
    // leaves the file.
    EXPECT_FALSE(SettingsDaemonListener::create(regular, error, {}, &why));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(why, regular + " is a regular file, not a socket");
    EXPECT_TRUE(exists(regular));
}

TEST(SettingsDaemonListener, LeavesALiveSocketToItsListenerAndRemovesOnlyItsOwn)
{
    TempFolder folder;
    const std::string path = folder.path() + "/settingsd.sock";
    int error = -1;
    auto first = SettingsDaemonListener::create(path, error);
    ASSERT_TRUE(first) << std::strerror(error);

    // A second listener on the same path is refused, told who listens there, and leaves the
    // first one's socket alone.
    std::string why;
    EXPECT_FALSE(SettingsDaemonListener::create(path, error, {}, &why));
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_NE(why.find(path + " is in use by "), std::string::npos) << why;
    // The listener holding the path is in this same process, so the reason names this pid.
    EXPECT_NE(why.find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << why;
    const uint64_t before = first->connections();
    ASSERT_EQ(connect_once(path), 0);
    EXPECT_TRUE(first->wait_for_connections(before + 1, 10s));

    // A listener whose socket was replaced since (its path taken over as a stale one) leaves the
    // new socket in place when it ends.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto second = SettingsDaemonListener::create(path, error);
    ASSERT_TRUE(second) << std::strerror(error);
    first.reset();
    EXPECT_EQ(connect_once(path), 0);
    EXPECT_TRUE(second->wait_for_connections(1, 10s));
}

// In the per-user runtime folder the listener is the kernel host's neighbour there: a folder
// others may write to is refused with the reason before anything is bound in it. A path the user
// named is the user's choice.
TEST(SettingsDaemonListener, ListensInThePerUserFolderOnlyWhenItIsTheUsersAlone)
{
    const struct {
        const char* name;
        bool named;
        int error;
    } cases[] = {
        { "the per-user folder", false, EPERM },
        { "named by $ZELKFW_SETTINGSD_SOCKET", true, 0 },
    };
    for (const auto& c : cases) {
        TempFolder folder;
        ScopedEnvironment environment;
        // Both cases resolve to the same path under the temporary folder, as the assertion below
        // checks, so only the naming differs.
        environment.clear("ZELKFW_KERNEL_SOCKET");
        environment.set("XDG_RUNTIME_DIR", folder.path());
        const std::string zelkfw = folder.path() + "/zelkfw";
        const std::string path = zelkfw + "/settingsd.sock";
        if (c.named)
            environment.set("ZELKFW_SETTINGSD_SOCKET", path);
        else
            environment.clear("ZELKFW_SETTINGSD_SOCKET");
        ASSERT_EQ(kern::settings_daemon_socket_path(), path);
        // mkdir's mode is reduced by the umask, so chmod sets 0777 exactly, the mode the expected
        // reason quotes.
        ASSERT_EQ(::mkdir(zelkfw.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(zelkfw.c_str(), 0777), 0);

        int error = -1;
        std::string why;
        auto listener = SettingsDaemonListener::create(path, error, {}, &why);
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(bool(listener), c.error == 0) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(why, "cannot listen at " + path + ": the socket folder " + zelkfw
                          + " is writable by others (mode 0777)")
                << c.name;
            // The refusal comes before anything is made: neither the socket nor a .lock file
            // beside it exists.
            EXPECT_FALSE(exists(path)) << c.name;
            EXPECT_FALSE(exists(path + ".lock")) << c.name;
        }
    }
}

TEST(SettingsDaemonListener, RefusesPathsTheKernelCannotAddress)
{
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        { "", EINVAL },
        { "/tmp/" + std::string(103, 'x'), ENAMETOOLONG }, // 108 bytes: no room for the NUL
    };
    for (const Case& c : cases) {
        // error starts at 0 so each expectation shows create set it.
        int error = 0;
        EXPECT_FALSE(SettingsDaemonListener::create(c.path, error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
}

} // namespace
