/*
 * Tests for ipc::clear_socket_path, which looks at a socket path before a listener binds it. Each
 * case puts one kind of file at a path in a fresh temporary folder and runs the check. It then
 * compares the state, the errno, is_free(), the text of describe() and what is left at the path.
 * Only a stale socket is removed: every other file stays as it was. Further cases check that a
 * live listener is named by pid and process name, and that a path whose parent is not a folder is
 * reported as unknown.
 */
#include "ipc/SocketPathCheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A folder of its own, removed with everything in it at the end of the scope.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp fills in the trailing XXXXXX in place. A failure is only an EXPECT, so the test
        // goes on with the template as its folder.
        char dir[] = "/tmp/socket-path-test-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    ~TempFolder() { std::system(("rm -rf -- '" + m_dir + "'").c_str()); }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

// A socket bound at `path`; listening when `listen` is set, else closed at once (stale).
int bind_socket(const std::string& path, bool listen)
{
    // Returns -1 on any failure and 0 for a stale socket. For a live socket it returns the
    // listening descriptor, which the caller must close. The path, with its terminating null, must
    // fit in sun_path.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || (listen && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    // Closing a bound socket that never listened leaves its file at the path with nobody to
    // accept. That is the stale socket the check may remove.
    if (!listen) {
        ::close(fd);
        return 0;
    }
    return fd;
}

mode_t kind_at(const std::string& path)
{
    struct stat st {};
    // lstat, not stat, so a symbolic link reports S_IFLNK rather than its target's kind. Returns 0
    // when nothing is there.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

struct Case {
    const char* name;
    // Puts something at the path; returns a descriptor to close afterwards, or -1.
    std::function<int(const TempFolder&, const std::string&)> make;
    ipc::SocketPathState state;
    int error;
    const char* said; // in describe(), after the path
    mode_t left;      // what is at the path afterwards (0: nothing)
};

TEST(SocketPathCheck, KeepsEveryFileButAStaleSocket)
{
    const Case cases[] = {
        { "nothing", [](const TempFolder&, const std::string&) { return -1; }, ipc::SocketPathState::free, 0, "",
          0 },
        { "regular file",
          [](const TempFolder&, const std::string& path) {
              std::ofstream(path) << "keep me";
              return -1;
          },
          ipc::SocketPathState::not_a_socket, EEXIST, " is a regular file, not a socket", S_IFREG },
        { "directory",
          [](const TempFolder&, const std::string& path) {
              ::mkdir(path.c_str(), 0700);
              return -1;
          },
          ipc::SocketPathState::not_a_socket, EEXIST, " is a directory, not a socket", S_IFDIR },
        { "FIFO",
          [](const TempFolder&, const std::string& path) {
              ::mkfifo(path.c_str(), 0600);
              return -1;
          },
          ipc::SocketPathState::not_a_socket, EEXIST, " is a FIFO, not a socket", S_IFIFO },
        { "symbolic link to a file",
          [](const TempFolder& folder, const std::string& path) {
              std::ofstream(folder.path("target")) << "keep me";
              [[maybe_unused]] int made = ::symlink(folder.path("target").c_str(), path.c_str());
              return -1;
          },
          ipc::SocketPathState::not_a_socket, EEXIST, " is a symbolic link, not a socket", S_IFLNK },
        { "stale socket", [](const TempFolder&, const std::string& path) { return bind_socket(path, false); },
          ipc::SocketPathState::free, 0, "", 0 },
        { "live socket", [](const TempFolder&, const std::string& path) { return bind_socket(path, true); },
          ipc::SocketPathState::in_use, EADDRINUSE, " is in use by ", S_IFSOCK },
    };
    for (const Case& c : cases) {
        TempFolder folder;
        const std::string path = folder.path("k.sock");
        const int fd = c.make(folder, path);
        const ipc::SocketPathCheck check = ipc::clear_socket_path(path);
        EXPECT_EQ(check.state, c.state) << c.name;
        EXPECT_EQ(check.error, c.error) << c.name;
        EXPECT_EQ(check.is_free(), c.state == ipc::SocketPathState::free) << c.name;
        // A prefix match, rfind(..., 0) == 0, because the live-socket text goes on with the
        // holder's name and pid.
        if (*c.said)
            EXPECT_EQ(check.describe(path).rfind(path + c.said, 0), 0u) << c.name << ": " << check.describe(path);
        else
            EXPECT_EQ(check.describe(path), "") << c.name;
        EXPECT_EQ(kind_at(path), c.left) << c.name;
        // The stale case returns 0, which is not a descriptor to close, so only values above 0 are
        // closed.
        if (fd > 0)
            ::close(fd);
    }
}

TEST(SocketPathCheck, NamesTheProcessThatListens)
{
    TempFolder folder;
    const std::string path = folder.path("k.sock");
    const int fd = bind_socket(path, true);
    ASSERT_GE(fd, 0);
    const ipc::SocketPathCheck check = ipc::clear_socket_path(path);
    EXPECT_EQ(check.holder, ::getpid());
    // The socket listens in this very process, so the holder is the test program itself.
    EXPECT_EQ(check.holder_name, "ipc_tests");
    EXPECT_EQ(check.describe(path), path + " is in use by ipc_tests (pid " + std::to_string(::getpid()) + ")");
    ::close(fd);
}

TEST(SocketPathCheck, APathThatCannotBeLookedAtIsReported)
{
    TempFolder folder;
    const std::string file = folder.path("file");
    std::ofstream(file) << "x";
    // lstat of a path below a regular file fails with ENOTDIR. That is neither free nor in use, so
    // the state is unknown.
    const std::string below_a_file = file + "/k.sock";
    const ipc::SocketPathCheck check = ipc::clear_socket_path(below_a_file);
    EXPECT_EQ(check.state, ipc::SocketPathState::unknown);
    EXPECT_EQ(check.error, ENOTDIR);
    EXPECT_EQ(check.describe(below_a_file), "cannot look at " + below_a_file + ": " + std::strerror(ENOTDIR));
}

} // namespace
