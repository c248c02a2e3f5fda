/*
 * Implements the kernel socket calls on host Unix-domain sockets. sock_socket wraps a new AF_UNIX
 * descriptor in a kern_socket, sock_connect prefixes the address's path with a process-wide root
 * and connects, and sock_close closes the descriptor and frees the wrapper. Two mutex-guarded
 * settings live here as well: the root for local socket paths, and a default settings-daemon
 * socket path. settings_daemon_socket_path consults that default after an environment variable and
 * before fallbacks. Host errno values pass through, except the two codes callers tell apart.
 */
#include <sys/kpi_socket.h>

#include <kern/LocalSockets.h>

#include <ipc/Connect.h>
#include <ipc/SocketPath.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

struct kern_socket {
    int fd;
};

namespace {

std::mutex& root_lock()
{
    // Heap-allocated and never freed, so both root accessors stay usable during static
    // destruction.
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

std::string& root_path()
{
    static std::string* const root = new std::string;
    return *root;
}

// Host errno -> the original platform's number for the codes callers tell apart.
errno_t platform_errno(int host)
{
    switch (host) {
    case ECONNREFUSED:
        return kKernErrConnectionRefused;
    case ENOENT:
        return kKernErrNoEntry;
    default:
        // Every other host code is returned unchanged.
        return host;
    }
}

} // namespace

namespace kern {

void set_local_socket_root(const std::string& root)
{
    std::lock_guard guard(root_lock());
    root_path() = root;
}

std::string local_socket_root()
{
    std::lock_guard guard(root_lock());
    return root_path();
}

namespace {

std::mutex& daemon_default_lock()
{
    static std::mutex lock;
    return lock;
}

std::string& daemon_default_path()
{
    static std::string path;
    return path;
}

} // namespace

void set_settings_daemon_socket_default(const std::string& path)
{
    std::lock_guard guard(daemon_default_lock());
    daemon_default_path() = path;
}

std::string settings_daemon_socket_path()
{
    // Lookup order is the environment variable, then the stored default, then a path under
    // XDG_RUNTIME_DIR, then a per-uid directory under /tmp. For example, with uid 1000 and nothing
    // else set, the directory name ends in "-1000".
    if (const char* path = std::getenv("ZELKFW_SETTINGSD_SOCKET"); path && *path)
        return path;
    {
        std::lock_guard guard(daemon_default_lock());
        if (!daemon_default_path().empty())
            return daemon_default_path();
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/zelkfw/settingsd.sock";
    return "/tmp/zelkfw-" + std::to_string(::getuid()) + "/settingsd.sock";
}

bool settings_daemon_socket_named()
{
    // The path counts as named when the environment variable is set. With no stored default it is
    // not named; otherwise the ipc naming mode decides.
    if (const char* path = std::getenv("ZELKFW_SETTINGSD_SOCKET"); path && *path)
        return true;
    {
        std::lock_guard guard(daemon_default_lock());
        if (daemon_default_path().empty())
            return false;
    }
    return ipc::kernel_socket_naming() == ipc::SocketNaming::named;
}

} // namespace kern

errno_t sock_socket(int domain, int type, int protocol, sock_upcall, void*, socket_t* new_so)
{
    if (!new_so)
        return EINVAL;
    *new_so = nullptr;
    // Only local sockets are supported; any other domain fails before a descriptor is made.
    if (domain != PF_LOCAL)
        return EAFNOSUPPORT;
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return platform_errno(errno);
    // If the wrapper cannot be allocated, the descriptor is closed so nothing leaks.
    socket_t so = new (std::nothrow) kern_socket{fd};
    if (!so) {
        ::close(fd);
        return ENOMEM;
    }
    *new_so = so;
    return 0;
}

errno_t sock_connect(socket_t so, const struct sockaddr* to, int)
{
    if (!so || !to)
        return EINVAL;
    const auto* local = reinterpret_cast<const struct sockaddr_un*>(to);
    // sun_len counts the two bytes of length and family ahead of sun_path, so below 3 there is no
    // room for a path byte.
    if (local->sun_family != AF_UNIX || local->sun_len < 3)
        return EINVAL;
    // For example, sun_len 10 allows at most 8 path bytes, and the path is cut further at its
    // first NUL.
    size_t max_path = std::min<size_t>(local->sun_len - 2, sizeof local->sun_path);
    std::string path(local->sun_path, strnlen(local->sun_path, max_path));

    // The root is joined to the path as-is, with no separator added: root "/r" and path "/a.sock"
    // give "/r/a.sock".
    const std::string full = kern::local_socket_root() + path;
    // The platform's local sockets refuse at once when the listener's queue is full, where the
    // host's would wait: a kernel thread (the driver's work loop, matching) is never held by a
    // listener that does not accept.
    const int error = ipc::connect_local(so->fd, full, ipc::FullQueue::refuse);
    return error == 0 ? 0 : platform_errno(error);
}

void sock_close(socket_t so)
{
    if (!so)
        return;
    ::close(so->fd);
    // The wrapper is freed after its descriptor is closed; a null socket is ignored.
    delete so;
}
