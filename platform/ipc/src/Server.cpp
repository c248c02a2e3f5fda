#include "ipc/Server.h"

#include "ipc/SocketPath.h"
#include "ipc/SocketPathCheck.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>

namespace ipc {

namespace {

// How long the acceptor waits before it tries again when not even the reserve descriptor could
// be had back.
constexpr int kShortageRetryMs = 100;

UniqueFd open_reserve() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

pid_t peer_pid(int fd)
{
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 ? credentials.pid : 0;
}

} // namespace

Server::Server(ConnectionFactory factory, ServerLimits limits)
    : m_factory(std::move(factory))
    , m_limits(limits)
{
}

Server::~Server() { stop(); }

std::string Server::listen(const std::string& path)
{
    std::string error = claim(path);
    if (error.empty())
        accept_connections();
    return error;
}

std::string Server::claim(const std::string& path)
{
    sockaddr_un addr {};
    if (path.size() >= sizeof(addr.sun_path))
        return "socket path too long: " + path;

    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid())
        return std::string("eventfd: ") + std::strerror(errno);
    // A socket left by an earlier run that is no longer served is replaced; anything else stays.
    // Non-blocking, so a client that gave up between the wake-up and the accept costs no wait.
    SocketPathCheck check;
    UniqueFd fd = listen_at(path, kernel_socket_naming(), SOCK_CLOEXEC | SOCK_NONBLOCK, 16, &check);
    if (!fd.valid())
        return check.describe(path);
    m_socket_file = own_socket_file(path);

    m_path = path;
    m_listener = std::move(fd);
    m_wake = std::move(wake);
    m_reserve = open_reserve();
    return {};
}

void Server::accept_connections()
{
    if (m_listener.valid() && !m_acceptor.joinable())
        m_acceptor = std::thread([this] { accept_loop(); });
}

void Server::accept_loop()
{
    bool short_of_descriptors = false;
    for (;;) {
        pollfd fds[2] = { { m_wake.get(), POLLIN, 0 }, { m_listener.get(), POLLIN, 0 } };
        // While short of descriptors the listener stays readable: wait on the wake-up alone.
        int ready = ::poll(fds, short_of_descriptors ? 1 : 2, short_of_descriptors ? kShortageRetryMs : -1);
        if (ready < 0 && errno != EINTR)
            short_of_descriptors = true; // poll itself is short of memory: retry after the pause
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            while (::read(m_wake.get(), &count, sizeof(count)) > 0) { }
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stopping)
                return;
            reap_finished();
        }
        if (short_of_descriptors || (fds[1].revents & POLLIN))
            short_of_descriptors = !accept_one();
    }
}

bool Server::accept_one()
{
    int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        admit(UniqueFd(fd));
        return true;
    }
    if (!out_of_descriptors(errno))
        return true; // nobody waiting any more, or a client that gave up
    // The client would wait in the queue for nothing: turn it away with the reserve descriptor.
    if (!m_reserve.valid() && !(m_reserve = open_reserve()).valid())
        return false;
    m_reserve.reset();
    UniqueFd turned_away(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (turned_away.valid())
        ++m_refused;
    turned_away.reset();
    m_reserve = open_reserve();
    return true;
}

void Server::admit(UniqueFd fd)
{
    const pid_t pid = peer_pid(fd.get());
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping)
        return;
    size_t from_process = 0;
    for (const Peer& peer : m_peers)
        from_process += !peer.done && peer.pid == pid;
    if ((m_limits.max_connections && m_peers.size() >= m_limits.max_connections)
        || (m_limits.max_connections_per_process && from_process >= m_limits.max_connections_per_process)) {
        ++m_refused;
        return; // closing it is the refusal
    }
    m_peers.emplace_back();
    Peer* peer = &m_peers.back();
    peer->pid = pid;
    peer->channel = std::make_shared<Channel>(std::move(fd));
    peer->channel->set_frame_time_limit(m_limits.frame_time_limit_ms);
    try {
        peer->thread = std::thread([this, peer] { serve(peer); });
    } catch (const std::system_error&) {
        // No thread to be had (the process's or the user's limit): turned away like any other
        // connection over a limit.
        m_peers.pop_back();
        ++m_refused;
    }
}

void Server::serve(Peer* peer)
{
    std::unique_ptr<Connection> connection = m_factory();
    Message message;
    while (peer->channel->receive(message))
        connection->on_message(*peer->channel, message);
    connection->on_closed();
    connection.reset();
    message = Message();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        peer->done = true;
    }
    wake();
}

void Server::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wake.get(), &one, sizeof(one));
}

// Called with m_lock held: joins the threads of connections that have ended and closes their
// sockets.
void Server::reap_finished()
{
    bool reaped = false;
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        if (it->done) {
            it->thread.join();
            it = m_peers.erase(it);
            reaped = true;
        } else {
            ++it;
        }
    }
    // What a connection's thread allocated stays in its allocator arena otherwise: a client that
    // let the host queue much for it would keep the host large after it left.
    if (reaped)
        ::malloc_trim(0);
}

size_t Server::connections() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t count = 0;
    for (const Peer& peer : m_peers)
        count += !peer.done;
    return count;
}

void Server::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    if (m_wake.valid())
        wake();
    if (m_acceptor.joinable())
        m_acceptor.join();
    std::list<Peer> peers;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto& peer : m_peers)
            peer.channel->shutdown();
        peers.splice(peers.end(), m_peers);
    }
    for (auto& peer : peers)
        peer.thread.join();
    // Only our own socket file: a server that took the path over after us keeps its own.
    remove_own_socket_file(m_socket_file);
    m_listener.reset();
}

} // namespace ipc
