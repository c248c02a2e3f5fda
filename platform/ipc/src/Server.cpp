#include "ipc/Server.h"

#include "ipc/SocketPath.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace ipc {

Server::Server(ConnectionFactory factory) : m_factory(std::move(factory)) { }

Server::~Server() { stop(); }

std::string Server::listen(const std::string& path)
{
    sockaddr_un addr {};
    if (path.size() >= sizeof(addr.sun_path))
        return "socket path too long: " + path;
    if (!make_private_parent(path))
        return "cannot create the folder of " + path + ": " + std::strerror(errno);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return std::string("socket: ") + std::strerror(errno);
    // A socket left by an earlier run that is no longer served is replaced.
    if (Channel probe = Channel::connect(path); probe.valid())
        return "another kernel host already serves " + path;
    ::unlink(path.c_str());

    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        return "bind " + path + ": " + std::strerror(errno);
    if (::listen(fd.get(), 16) != 0)
        return std::string("listen: ") + std::strerror(errno);

    m_path = path;
    m_listener = std::move(fd);
    m_acceptor = std::thread([this] { accept_loop(); });
    return {};
}

void Server::accept_loop()
{
    for (;;) {
        int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // the listener was shut down
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping) {
            ::close(fd);
            return;
        }
        reap_finished();
        m_peers.emplace_back();
        Peer* peer = &m_peers.back();
        peer->channel = std::make_shared<Channel>(UniqueFd(fd));
        peer->thread = std::thread([this, peer] { serve(peer); });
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
    std::lock_guard<std::mutex> guard(m_lock);
    peer->done = true;
}

// Called with m_lock held: joins the threads of connections that have ended.
void Server::reap_finished()
{
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        if (it->done) {
            it->thread.join();
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopping)
            return;
        m_stopping = true;
    }
    if (m_listener.valid())
        ::shutdown(m_listener.get(), SHUT_RDWR);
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
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_listener.reset();
}

} // namespace ipc
