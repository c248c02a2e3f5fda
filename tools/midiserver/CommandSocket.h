#pragma once

// The running MIDI server's door for other zelkfw-midiserver processes. As on the platform, one
// server process owns the driver connection ("run"); the one-shot commands (list, send,
// monitor) of other processes are its clients while it runs, so they neither open a connection
// of their own nor lose what they sent when they exit.
//
// The protocol is text over a Unix stream socket: the client writes one command line (as "run"
// reads them on standard input); the server answers with the command's output lines and then
// "ok" or "error REASON". After "ok" to "monitor SOURCE", the packets received on the source
// follow, one line each, until the client closes the connection.

#include "MidiCommands.h"

#include <coremidi/MidiServer.h>
#include <ipc/SocketPathCheck.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// $ZELKFW_MIDISERVER_SOCKET, else "midiserver.sock" beside the kernel host's socket.
std::string command_socket_path();

// Each client is served apart, so that none can hold up the server or another client:
//   - what the server sends it waits in a queue of its own (ClientOutbox), written as the client
//     reads; a client that lets more than kMaxQueuedBytes pile up is disconnected;
//   - at most kMaxClients are served at once; one more, or one for which no thread can be
//     made, gets "error REASON" and is closed, and the server goes on;
//   - a command line is at most kMaxLineBytes long; past that the client gets "error REASON"
//     and is closed.
// What the server does about a client is said on standard error, a few lines at a time
// (ipc/LogRateLimit.h).
class CommandListener {
public:
    static constexpr size_t kMaxClients = 64;
    // A send of a long system exclusive message takes three bytes a MIDI byte: this takes one of
    // some 21,000 bytes.
    static constexpr size_t kMaxLineBytes = 64 * 1024;
    static constexpr size_t kMaxQueuedBytes = 64 * 1024;
    // Each client's socket send buffer: with the queue, all that a client can leave unread.
    static constexpr size_t kSocketBufferBytes = 32 * 1024;

    // Runs `serve` on a thread of its own (detached); throws std::system_error when no thread
    // can be made. Replaceable for tests.
    using ThreadStarter = std::function<void(std::function<void()> serve)>;
    static void start_detached(std::function<void()> serve);

    // Listens at `path` (a stale socket file there is replaced; a live server keeps it, and any
    // other file is kept too: null with *error). Commands act on `server`, which must outlive
    // the listener. Each client is served on a thread that `start_thread` makes.
    static std::unique_ptr<CommandListener> start(coremidi::MidiServer& server, const std::string& path,
        std::string* error, ThreadStarter start_thread = start_detached);
    // Stops accepting, ends every connection (their monitors removed) and removes the socket.
    ~CommandListener();
    CommandListener(const CommandListener&) = delete;
    CommandListener& operator=(const CommandListener&) = delete;

private:
    struct Connection;

    CommandListener(coremidi::MidiServer& server, std::string path, int fd, int wake_read, int wake_write,
        ThreadStarter start_thread);
    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    // Drops the listener's reference and `connection`: the connection is served no more.
    void forget(std::shared_ptr<Connection>& connection);

    coremidi::MidiServer& m_server;
    const ThreadStarter m_start_thread;
    const std::string m_path;
    ipc::OwnSocketFile m_socket_file; // removed at the end, if still there
    int m_fd;
    int m_wake_read;
    int m_wake_write;
    std::thread m_acceptor;
    std::mutex m_lock;
    std::condition_variable m_idle;
    // The connections being served, each on a thread of its own. A connection whose client has
    // gone lives on while a monitor callback on the driver's I/O thread still holds it.
    std::vector<std::shared_ptr<Connection>> m_connections;
    size_t m_serving = 0;
};

// The client side. Runs `line` on the server listening at `path` and writes its output lines to
// standard output (the final "error REASON" to standard error as "zelkfw-midiserver: REASON").
// With `follow`, after "ok" the lines that follow are printed until a stop request
// (ipc/StopRequest.h), or `seconds` when positive. The answer up to "ok" has one deadline.
// Returns the exit status (0 or 1), or -1 when no server listens there; once a server took the
// connection, what it answers decides (a server that turns the client away, or ends the connection
// before the answer, is status 1), never -1. A socket that is not to be trusted (ipc/SocketTrust.h)
// is not connected to: that is said on standard error, and the status is 1. The server's text is
// printed as a peer's (zelk/cli/PeerText.h); a line that cannot be written to standard output
// ends the command (status 1, "write error").

int run_on_server(const std::string& path, const std::string& line, bool follow, long seconds);
