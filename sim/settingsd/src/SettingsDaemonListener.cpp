#include "settingsd/SettingsDaemonListener.h"

#include <ipc/SocketPathCheck.h>
#include <kern/LocalSockets.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zelk::sim {

namespace {

// The host's local address holds the path and its terminating NUL.
constexpr size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// Creates every missing folder above `path`, each private to this user.
bool make_parent_folders(const std::string& path)
{
    for (auto slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

std::unique_ptr<SettingsDaemonListener> SettingsDaemonListener::create(const std::string& path, int& error,
                                                                       ConnectionHandler on_connection,
                                                                       std::string* why)
{
    auto fail = [&](int cause, const std::string& text) {
        error = cause;
        if (why)
            *why = text;
        return nullptr;
    };
    error = 0;
    if (path.empty())
        return fail(EINVAL, "the path is empty");
    if (path.size() > kMaxPathBytes)
        return fail(ENAMETOOLONG, "the path is too long: " + path);
    if (!make_parent_folders(path)) {
        const int cause = errno;
        return fail(cause, "cannot create the folders of " + path + ": " + std::strerror(cause));
    }
    // A socket left by an earlier listener that ended without cleaning up is replaced; a socket
    // that another listener still serves, or any other file at the path, is not ours to remove.
    // The per-user folder must be this user's alone; a path chosen elsewhere is the chooser's.
    const bool per_user = path == kern::settings_daemon_socket_path() && !kern::settings_daemon_socket_named();
    ipc::SocketPathCheck check;
    ipc::UniqueFd listening = ipc::listen_at(
        path, per_user ? ipc::SocketNaming::per_user_folder : ipc::SocketNaming::named, SOCK_CLOEXEC, 16, &check);
    if (!listening.valid())
        return fail(check.error, check.describe(path));
    const int fd = listening.release();

    const ipc::OwnSocketFile bound = ipc::own_socket_file(path);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        const int cause = errno;
        ::close(fd);
        ipc::remove_own_socket_file(bound);
        return fail(cause, std::string("pipe: ") + std::strerror(cause));
    }
    auto listener = std::unique_ptr<SettingsDaemonListener>(
        new SettingsDaemonListener(path, fd, wake[0], wake[1], std::move(on_connection)));
    listener->m_socket_file = bound;
    return listener;
}

SettingsDaemonListener::SettingsDaemonListener(std::string path, int listen_fd, int wake_read_fd,
                                               int wake_write_fd, ConnectionHandler on_connection)
    : m_path(std::move(path))
    , m_listen_fd(listen_fd)
    , m_wake_read_fd(wake_read_fd)
    , m_wake_write_fd(wake_write_fd)
    , m_on_connection(std::move(on_connection))
    , m_thread([this] { accept_loop(); })
{
}

SettingsDaemonListener::~SettingsDaemonListener()
{
    const char stop = 1;
    while (::write(m_wake_write_fd, &stop, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake_read_fd);
    ::close(m_wake_write_fd);
    // Only our own socket: one that another listener put there since is not ours to remove.
    ipc::remove_own_socket_file(m_socket_file);
}

bool SettingsDaemonListener::wait_for_connections(uint64_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_mutex);
    return m_accepted.wait_for(lock, limit, [&] { return m_connections.load() >= count; });
}

void SettingsDaemonListener::accept_loop()
{
    for (;;) {
        pollfd fds[2] = { { m_listen_fd, POLLIN, 0 }, { m_wake_read_fd, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;

        const int connection = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // The wake-up carries no data: the connection itself is the message.
        ::close(connection);
        uint64_t count;
        {
            std::lock_guard lock(m_mutex);
            count = ++m_connections;
        }
        m_accepted.notify_all();
        if (m_on_connection)
            m_on_connection(count);
    }
}

} // namespace zelk::sim
