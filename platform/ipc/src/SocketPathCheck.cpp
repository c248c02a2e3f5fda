#include "ipc/SocketPathCheck.h"

#include "ipc/SocketPath.h"
#include "ipc/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <zelk/files/GuardedFile.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ipc {

namespace {

// The program a process runs, by the first word of its command line; its short name otherwise.
std::string program_of(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    if (const std::string name = zelk::files::read_fact(proc + "/cmdline", '\0'); !name.empty())
        return name.substr(name.rfind('/') + 1);
    return zelk::files::read_fact(proc + "/comm");
}

SocketPathCheck failure(const char* step, int error)
{
    SocketPathCheck check;
    check.state = SocketPathState::unknown;
    check.error = error;
    check.failed_step = step;
    return check;
}

SocketPathCheck in_use(pid_t holder)
{
    SocketPathCheck check;
    check.state = SocketPathState::in_use;
    check.error = EADDRINUSE;
    check.kind = "a socket";
    check.holder = holder;
    if (holder > 0)
        check.holder_name = program_of(holder);
    return check;
}

// The lock file beside a socket, held while a listener checks its path, binds and listens. It is
// removed by its holder before it lets go; a start that locked a file removed meanwhile opens the
// new one.
class PathLock {
public:
    explicit PathLock(std::string path) : m_path(std::move(path)) { }
    ~PathLock()
    {
        if (m_fd.valid())
            ::unlink(m_path.c_str());
    }
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

    // Empty when held; else what is in the way: another start (in_use), or what failed.
    SocketPathCheck take()
    {
        for (;;) {
            UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600)); // never read: only locked
            if (!fd.valid())
                return failure("lock", errno);
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
                return errno == EWOULDBLOCK ? in_use(0) : failure("lock", errno);
            struct stat held {}, there {};
            if (::fstat(fd.get(), &held) == 0 && ::lstat(m_path.c_str(), &there) == 0 && held.st_dev == there.st_dev
                && held.st_ino == there.st_ino) {
                m_fd = std::move(fd);
                return {};
            }
            // Its holder removed it as we opened it: lock the file there now.
        }
    }

private:
    std::string m_path;
    UniqueFd m_fd;
};

} // namespace

const char* file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFDIR:
        return "a directory";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "a file of an unknown kind";
    }
}

std::string SocketPathCheck::holder_text() const
{
    if (holder <= 0)
        return "another process";
    return (holder_name.empty() ? std::string("a process") : holder_name) + " (pid " + std::to_string(holder) + ")";
}

std::string SocketPathCheck::describe(const std::string& path) const
{
    switch (state) {
    case SocketPathState::free:
        return {};
    case SocketPathState::in_use:
        return path + " is in use by " + holder_text();
    case SocketPathState::not_a_socket:
        return path + " is " + kind + ", not a socket";
    case SocketPathState::bad_folder:
        return "cannot listen at " + path + ": " + folder_reason;
    case SocketPathState::unknown:
        break;
    }
    return "cannot " + failed_step + " " + path + ": " + std::strerror(error);
}

UniqueFd listen_at(const std::string& path, SocketNaming naming, int flags, int backlog, SocketPathCheck* check)
{
    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path) {
        *check = failure("bind", ENAMETOOLONG);
        return UniqueFd();
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // The folder first: not even the lock file goes where another user could reach it.
    if (std::string why; !make_private_parent(path, naming, &why)) {
        *check = failure("listen at", errno);
        check->state = SocketPathState::bad_folder;
        check->folder_reason = std::move(why);
        return UniqueFd();
    }
    PathLock lock(path + ".lock");
    if ((*check = lock.take()).state != SocketPathState::free)
        return UniqueFd();
    if (!(*check = clear_socket_path(path)).is_free())
        return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | flags, 0));
    if (!fd.valid())
        *check = failure("make a socket for", errno);
    else if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        *check = errno == EADDRINUSE ? in_use(0) : failure("bind", errno);
    else if (::listen(fd.get(), backlog) != 0) {
        *check = failure("listen at", errno);
        ::unlink(path.c_str()); // bound here a moment ago: nobody else's
    } else
        return fd;
    return UniqueFd();
}

OwnSocketFile own_socket_file(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return {};
    return { path, st.st_dev, st.st_ino };
}

void remove_own_socket_file(const OwnSocketFile& own)
{
    struct stat st {};
    if (!own.path.empty() && ::lstat(own.path.c_str(), &st) == 0 && st.st_dev == own.device && st.st_ino == own.inode)
        ::unlink(own.path.c_str());
}

SocketPathCheck clear_socket_path(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? SocketPathCheck {} : failure("look at", errno);
    if (!S_ISSOCK(st.st_mode)) {
        SocketPathCheck check;
        check.state = SocketPathState::not_a_socket;
        check.error = EEXIST;
        check.kind = file_kind(st.st_mode);
        return check;
    }

    sockaddr_un address {};
    if (path.size() >= sizeof address.sun_path)
        return failure("connect to", ENAMETOOLONG);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so a listener with a full queue is seen as live at once instead of waited for.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.valid())
        return failure("connect to", errno);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        // The listener's credentials, as they were when it began to listen.
        ucred credentials {};
        socklen_t size = sizeof credentials;
        const bool known = ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0;
        return in_use(known ? credentials.pid : 0);
    }
    switch (errno) {
    case EAGAIN:     // its queue is full
    case EPROTOTYPE: // a live socket of another type
        return in_use(0);
    case ENOENT:     // removed meanwhile
        return {};
    case ECONNREFUSED:
        break;
    default:
        return failure("connect to", errno);
    }
    // Nobody listens: left behind by a listener that ended without removing it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return failure("remove the stale socket", errno);
    return {};
}

} // namespace ipc
