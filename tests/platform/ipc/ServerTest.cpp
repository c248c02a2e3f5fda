#include "ipc/Server.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class Echo : public ipc::Connection {
public:
    explicit Echo(std::atomic<int>& closed) : m_closed(closed) { }
    void on_message(ipc::Channel& channel, ipc::Message& message) override
    {
        channel.send(ipc::Message(message.kind + 1, message.text() + "!"));
    }
    void on_closed() override { ++m_closed; }

private:
    std::atomic<int>& m_closed;
};

// A socket path in a folder of its own, removed with the folder at the end of the scope.
class TempSocket {
public:
    TempSocket()
    {
        char dir[] = "/tmp/ipc-test-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    ~TempSocket() { std::system(("rm -rf -- '" + m_dir + "'").c_str()); }
    std::string path() const { return m_dir + "/k.sock"; }

private:
    std::string m_dir;
};

TEST(Server, ServesSeveralClientsAtOnceAndStopsCleanly)
{
    std::atomic<int> closed { 0 };
    ipc::Server server([&] { return std::make_unique<Echo>(closed); });
    TempSocket folder;
    std::string path = folder.path();
    ASSERT_EQ(server.listen(path), "");

    ipc::Channel first = ipc::Channel::connect(path);
    ipc::Channel second = ipc::Channel::connect(path);
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(second.valid());

    ASSERT_TRUE(first.send(ipc::Message(1, std::string("a"))));
    ASSERT_TRUE(second.send(ipc::Message(10, std::string("b"))));
    ipc::Message reply;
    ASSERT_TRUE(second.receive(reply));
    EXPECT_EQ(reply.kind, 11u);
    EXPECT_EQ(reply.text(), "b!");
    ASSERT_TRUE(first.receive(reply));
    EXPECT_EQ(reply.text(), "a!");

    server.stop();
    EXPECT_EQ(closed.load(), 2);
    EXPECT_FALSE(first.receive(reply));
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed at stop";
}

TEST(Server, RefusesToTakeOverASocketThatIsStillServed)
{
    std::atomic<int> closed { 0 };
    ipc::Server first([&] { return std::make_unique<Echo>(closed); });
    ipc::Server second([&] { return std::make_unique<Echo>(closed); });
    TempSocket folder;
    std::string path = folder.path();
    ASSERT_EQ(first.listen(path), "");
    EXPECT_NE(second.listen(path), "");
}

// A path named by mistake: the file there stays as it was and the error says what it is.
TEST(Server, KeepsAFileThatIsNotASocket)
{
    std::atomic<int> closed { 0 };
    TempSocket folder;
    const std::string path = folder.path();
    {
        std::ofstream(path) << "keep me";
        ipc::Server server([&] { return std::make_unique<Echo>(closed); });
        EXPECT_EQ(server.listen(path), path + " is a regular file, not a socket");
        std::string kept;
        std::getline(std::ifstream(path), kept);
        EXPECT_EQ(kept, "keep me");
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ipc::Server server([&] { return std::make_unique<Echo>(closed); });
    EXPECT_EQ(server.listen(path), path + " is a directory, not a socket");
    struct stat st {};
    EXPECT_TRUE(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

std::vector<std::string> entries_of(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// A socket folder of the user's programs that another user made first, or that others may write
// to: refused with the reason, as the clients give it, before anything is made in it (no socket,
// no lock file).
TEST(Server, RefusesAFolderOfAnotherUserBeforeItBindsAnything)
{
    ::unsetenv("ZELKFW_KERNEL_SOCKET"); // the socket is in the per-user folder, not one the user named
    const struct {
        const char* name;
        uid_t owner; // 0: this process's user
        mode_t mode;
        std::string reason;
    } cases[] = {
        { "another user's", 1002, 0755, "belongs to user 1002, not to you" },
        { "writable by others", 0, 0777, "is writable by others (mode 0777)" },
    };
    for (const auto& c : cases) {
        if (c.owner != 0 && ::geteuid() != 0)
            continue; // making another user's folder needs root
        TempSocket temp;
        const std::string folder = temp.path().substr(0, temp.path().rfind('/')) + "/zelkfw";
        const std::string path = folder + "/kernel.sock";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.owner != 0) {
            ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        }
        std::atomic<int> closed { 0 };
        ipc::Server server([&] { return std::make_unique<Echo>(closed); });
        EXPECT_EQ(server.listen(path), "cannot listen at " + path + ": the socket folder " + folder + " " + c.reason)
            << c.name;
        EXPECT_EQ(entries_of(folder), std::vector<std::string> {}) << c.name << ": made in the folder";
    }
}

// Waits (at most `limit`) until `done` holds.
template<typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd none {};
        ::poll(&none, 0, 5);
    }
    return true;
}

// True once the server has ended `channel` (within `limit`).
bool ended_by_server(ipc::Channel& channel, int limit_ms = 10000)
{
    pollfd pfd { channel.fd(), POLLIN, 0 };
    char byte;
    return ::poll(&pfd, 1, limit_ms) == 1 && ::recv(channel.fd(), &byte, 1, MSG_PEEK) == 0;
}

TEST(Server, ConnectionsOverALimitEndAtOnceAndEndedOnesAreReapedWithoutAnotherAccept)
{
    struct Case {
        ipc::ServerLimits limits;
        size_t admitted;
    } cases[] = {
        { { 3, 0, 0 }, 3 }, // all processes
        { { 0, 2, 0 }, 2 }, // this process (every client here is this test)
    };
    for (const Case& c : cases) {
        std::atomic<int> closed { 0 };
        ipc::Server server([&] { return std::make_unique<Echo>(closed); }, c.limits);
        TempSocket folder;
    std::string path = folder.path();
        ASSERT_EQ(server.listen(path), "");
        std::vector<ipc::Channel> clients;
        for (size_t i = 0; i < c.admitted; ++i) {
            clients.push_back(ipc::Channel::connect(path));
            ipc::Message reply;
            ASSERT_TRUE(clients.back().send(ipc::Message(1, std::string("x"))));
            ASSERT_TRUE(clients.back().receive(reply));
        }
        ipc::Channel refused = ipc::Channel::connect(path);
        ASSERT_TRUE(refused.valid());
        EXPECT_TRUE(ended_by_server(refused));
        EXPECT_EQ(server.refused(), 1u);
        EXPECT_EQ(server.connections(), c.admitted);

        // Ended connections free their place at once: no new client is needed to reap them.
        clients.clear();
        EXPECT_TRUE(wait_until([&] { return closed.load() == int(c.admitted) && server.connections() == 0; }));
        ipc::Channel again = ipc::Channel::connect(path);
        ipc::Message reply;
        ASSERT_TRUE(again.send(ipc::Message(1, std::string("y"))));
        EXPECT_TRUE(again.receive(reply));
    }
}

TEST(Server, APeerThatStallsInsideAFrameIsDroppedButAnIdleOneIsKept)
{
    std::atomic<int> closed { 0 };
    ipc::Server server([&] { return std::make_unique<Echo>(closed); }, { 0, 0, 50 });
    TempSocket folder;
    std::string path = folder.path();
    ASSERT_EQ(server.listen(path), "");

    ipc::Channel idle = ipc::Channel::connect(path);
    ipc::Channel stalled = ipc::Channel::connect(path);
    // A header that announces the largest body, and nothing after it.
    const uint32_t header[3] = { ipc::Channel::kMaxBodyBytes, 1, 0 };
    ASSERT_EQ(::send(stalled.fd(), header, sizeof(header), MSG_NOSIGNAL), ssize_t(sizeof(header)));
    EXPECT_TRUE(ended_by_server(stalled));
    EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }));

    // The idle peer outlived the limit many times over and is still served.
    ipc::Message reply;
    ASSERT_TRUE(idle.send(ipc::Message(1, std::string("z"))));
    ASSERT_TRUE(idle.receive(reply));
    EXPECT_EQ(reply.text(), "z!");
}

// Another start that has bound its socket and not yet listened on it looks like a stale one (it
// refuses connections): a start at the same moment must not remove it. Starts take turns at the
// path through the lock file beside it; one that ended while holding it (its socket left stale)
// is no obstacle, and the lock file goes with the start that took it.
TEST(Server, AStartDoesNotRemoveTheSocketOfAnotherBetweenItsBindAndItsListen)
{
    struct Case {
        const char* name;
        bool other_holds_the_lock; // the other start is between its bind and its listen
        bool takes_over;
    };
    const Case cases[] = {
        { "another start under way", true, false },
        { "a start that ended there", false, true },
    };
    for (const Case& c : cases) {
        std::atomic<int> closed { 0 };
        TempSocket folder;
        const std::string path = folder.path();
        const std::string lock_path = path + ".lock";
        // The other start: the lock taken, the socket bound, no listen yet (or never: it ended).
        const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        if (c.other_holds_the_lock) {
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }
        const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        if (!c.other_holds_the_lock) {
            ::close(bound);
            ::close(lock);
        }

        ipc::Server server([&] { return std::make_unique<Echo>(closed); });
        const std::string error = server.listen(path);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0) << c.name;
        if (c.takes_over) {
            EXPECT_EQ(error, "") << c.name;
            EXPECT_TRUE(ipc::Channel::connect(path).valid()) << c.name << ": not served";
            EXPECT_NE(::access(lock_path.c_str(), F_OK), 0) << c.name << ": the lock file is left";
        } else {
            EXPECT_EQ(error, path + " is in use by another process") << c.name;
            EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the other start's socket was removed";
            // Its listen, once it comes, serves the path.
            ASSERT_EQ(::listen(bound, 4), 0);
            EXPECT_TRUE(ipc::Channel::connect(path).valid()) << c.name;
            ::close(bound);
            ::close(lock);
        }
    }
}

TEST(Server, StopLeavesTheSocketOfAServerThatTookThePathOver)
{
    std::atomic<int> closed { 0 };
    TempSocket folder;
    std::string path = folder.path();
    ipc::Server first([&] { return std::make_unique<Echo>(closed); });
    ASSERT_EQ(first.listen(path), "");
    // The path is taken over as a stale socket would be (the first no longer answers there).
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ipc::Server second([&] { return std::make_unique<Echo>(closed); });
    ASSERT_EQ(second.listen(path), "");
    first.stop();
    ipc::Channel client = ipc::Channel::connect(path);
    EXPECT_TRUE(client.valid()) << "the second server's socket is gone";
}

} // namespace
