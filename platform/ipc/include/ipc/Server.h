#pragma once

#include "ipc/Channel.h"
#include "ipc/SocketPathCheck.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace ipc {

// What a server does with one connection. Each connection has its own thread: on_message and
// on_closed are called on it, one message at a time.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void on_message(Channel& channel, Message& message) = 0;
    virtual void on_closed() { }
};

// How much a server lets its peers take. Zero is no limit.
struct ServerLimits {
    size_t max_connections = 0;             // at once, from all processes
    size_t max_connections_per_process = 0; // at once, from one process (by its peer credentials)
    int frame_time_limit_ms = 0;            // a frame begun must go on arriving within this time
};

// Listens on a Unix stream socket and serves every connection on a thread of its own.
//
// The listener outlives any shortage: when the process runs out of descriptors, the waiting
// client is turned away at once (a descriptor is kept in reserve for that) and accepting goes on
// when descriptors are free again. A connection over a limit is closed as soon as it is accepted:
// its client sees the end of the connection before any reply. Ended connections are reaped at
// once, so their descriptors and threads go back as they end.
class Server {
public:
    using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

    explicit Server(ConnectionFactory factory, ServerLimits limits = {});
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the socket (and its parent folder, private to this user; an existing one must be
    // this user's alone unless the path was named: ipc::kernel_socket_naming) and starts
    // accepting. A socket nobody serves any more is replaced; one still served, a file of another
    // kind, or a folder refused is kept and named in the error with the reason. Returns an error
    // text, or an empty string on success.
    std::string listen(const std::string& path);

    // listen() in two steps, for a program that must know it can serve its socket before it sets
    // up what the connections need: claim() creates the socket, where clients wait in its queue
    // until accept_connections() starts serving them.
    std::string claim(const std::string& path);
    void accept_connections();

    // Stops accepting, closes every connection and waits for their threads. Removes the socket
    // file unless another server has replaced it since.
    void stop();

    const std::string& path() const { return m_path; }

    // Connections served now, and those turned away so far (over a limit, or for want of a
    // descriptor). Any thread.
    size_t connections() const;
    uint64_t refused() const { return m_refused.load(); }

private:
    struct Peer {
        std::shared_ptr<Channel> channel;
        std::thread thread;
        pid_t pid = 0;
        bool done = false;
    };

    void accept_loop();
    // Accepts one waiting client. False when none can be accepted for want of descriptors.
    bool accept_one();
    void admit(UniqueFd fd);
    void serve(Peer* peer);
    void reap_finished();
    void wake();

    ConnectionFactory m_factory;
    const ServerLimits m_limits;
    std::string m_path;
    OwnSocketFile m_socket_file;
    UniqueFd m_listener;
    UniqueFd m_wake;    // an eventfd: a connection ended, or stop()
    UniqueFd m_reserve; // given up to turn a client away when descriptors run out
    std::thread m_acceptor;
    mutable std::mutex m_lock;
    std::list<Peer> m_peers;
    bool m_stopping = false;
    std::atomic<uint64_t> m_refused{0};
};

} // namespace ipc
