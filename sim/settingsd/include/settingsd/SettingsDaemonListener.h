#pragma once

// The outside settings daemon as the kernel driver sees it: a Unix stream socket that accepts
// connections. The driver's wake-up connects and closes without sending anything; the listener
// accepts each connection, counts it and closes it.

#include <ipc/SocketPathCheck.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace zelk::sim {

class SettingsDaemonListener {
public:
    // Called on the listener's own thread after each accepted connection, with the new count.
    using ConnectionHandler = std::function<void(uint64_t connections)>;

    // Binds and listens at `path` (see kern::settings_daemon_socket_path()), creating its parent
    // folders (mode 0700) when missing and replacing a stale socket left there. In the per-user
    // runtime folder (kern::settings_daemon_socket_named() false) an existing folder must be this
    // user's alone, or nothing is bound and `why` says why (EPERM). A socket another
    // listener still serves (EADDRINUSE) or anything else at the path (EEXIST) is kept and makes
    // the call fail. Null with `error` set to an errno value on failure (ENAMETOOLONG for a path
    // the host cannot address, over 107 bytes), and `why`, when given, set to a sentence that
    // names the path and what is there (for a live socket, the process that listens on it).
    static std::unique_ptr<SettingsDaemonListener> create(const std::string& path, int& error,
                                                          ConnectionHandler on_connection = {},
                                                          std::string* why = nullptr);

    // Stops accepting and removes the socket file, unless another listener has replaced it.
    ~SettingsDaemonListener();

    SettingsDaemonListener(const SettingsDaemonListener&) = delete;
    SettingsDaemonListener& operator=(const SettingsDaemonListener&) = delete;

    const std::string& path() const { return m_path; }

    // Connections accepted so far. Any thread.
    uint64_t connections() const { return m_connections.load(); }

    // Waits until at least `count` connections were accepted; false when `limit` passed first.
    bool wait_for_connections(uint64_t count, std::chrono::milliseconds limit) const;

private:
    SettingsDaemonListener(std::string path, int listen_fd, int wake_read_fd, int wake_write_fd,
                           ConnectionHandler on_connection);

    void accept_loop();

    std::string m_path;
    ipc::OwnSocketFile m_socket_file; // removed at the end, if still there
    int m_listen_fd;
    int m_wake_read_fd;  // the destructor writes to the other end to end accept_loop
    int m_wake_write_fd;
    ConnectionHandler m_on_connection;
    std::atomic<uint64_t> m_connections { 0 };
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_accepted;
    std::thread m_thread;
};

} // namespace zelk::sim
