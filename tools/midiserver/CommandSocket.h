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

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// $ZELKFW_MIDISERVER_SOCKET, else "midiserver.sock" beside the kernel host's socket.
std::string command_socket_path();

class CommandListener {
public:
    // Listens at `path` (a stale socket file there is replaced; a live server keeps it: null
    // with *error). Commands act on `server`, which must outlive the listener.
    static std::unique_ptr<CommandListener> start(coremidi::MidiServer& server, const std::string& path,
        std::string* error);
    // Stops accepting, ends every connection (their monitors removed) and removes the socket.
    ~CommandListener();
    CommandListener(const CommandListener&) = delete;
    CommandListener& operator=(const CommandListener&) = delete;

private:
    struct Connection;

    CommandListener(coremidi::MidiServer& server, std::string path, int fd, int wake_read, int wake_write);
    void accept_loop();
    void serve(Connection* connection);

    coremidi::MidiServer& m_server;
    const std::string m_path;
    int m_fd;
    int m_wake_read;
    int m_wake_write;
    std::thread m_acceptor;
    std::mutex m_lock;
    // Kept until the listener ends: a monitor callback may still be running on the driver's
    // I/O thread when its client goes.
    std::vector<std::unique_ptr<Connection>> m_connections;
};

// The client side. Runs `line` on the server listening at `path` and writes its output lines to
// standard output (the final "error REASON" to standard error as "zelkfw-midiserver: REASON").
// With `follow`, after "ok" the lines that follow are printed until SIGINT or SIGTERM (blocked
// by the caller), or `seconds` when positive. Returns the exit status (0 or 1), or -1 when no
// server listens there.
int run_on_server(const std::string& path, const std::string& line, bool follow, long seconds);
