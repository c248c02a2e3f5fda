#pragma once

#include "ipc/Channel.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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

// Listens on a Unix stream socket and serves every connection on a thread of its own.
class Server {
public:
    using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

    explicit Server(ConnectionFactory factory);
    ~Server();

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Creates the socket (and its parent folder, private to this user) and starts accepting.
    // Returns an error text, or an empty string on success.
    std::string listen(const std::string& path);

    // Stops accepting, closes every connection and waits for their threads.
    void stop();

    const std::string& path() const { return m_path; }

private:
    struct Peer {
        std::shared_ptr<Channel> channel;
        std::thread thread;
        bool done = false;
    };

    void accept_loop();
    void serve(Peer* peer);
    void reap_finished();

    ConnectionFactory m_factory;
    std::string m_path;
    UniqueFd m_listener;
    std::thread m_acceptor;
    std::mutex m_lock;
    std::list<Peer> m_peers;
    bool m_stopping = false;
};

} // namespace ipc
