#pragma once
// Whom a client may take for the peer it looks for: a process of this user or root. Anyone else
// who could put a socket in the client's way could pose as the kernel host or a server, answer in
// its place and hand over memory. So every connect checks who listens (SO_PEERCRED, in
// ipc::connect_local), wherever the socket is: one the user named (an environment variable,
// --socket) may be anywhere, and a per-user folder checked before the connect may have been
// swapped since by a user who can write the folder above it. A socket in a per-user folder is
// looked at first too: that folder must be the user's own and no one else may write to it, and
// the client says so by name when it is not.
//
// Every client connects through connect_trusted(), and every program that listens makes its
// folder private or fails (ipc::listen_at); source scans in the tests keep the clients and the
// listeners on these paths.

#include "ipc/UniqueFd.h"

#include <string>

namespace ipc {

enum class SocketNaming {
    per_user_folder, // the program's own default, in the user's runtime folder
    named,           // named by the user: an environment variable or --socket
};

// Empty when the folder of `socket_path` may be trusted: missing (nobody listens there then), or
// a folder of this user that others cannot write to. Else a sentence naming the folder and why,
// e.g. "the socket folder /tmp/zelkfw-1000 belongs to user 0, not to you".
std::string folder_distrust(const std::string& socket_path);

// Empty when the process listening on the connected `fd` runs as this user or as root; else a
// sentence naming `socket_path` and whom it belongs to.
std::string peer_distrust(int fd, const std::string& socket_path);

struct TrustedConnection {
    UniqueFd fd;
    // With no descriptor: the errno of the connect, or 0 when it was refused for trust.
    int error = 0;
    // Why the socket is not trusted; empty unless refused for trust.
    std::string distrust;

    bool connected() const { return fd.valid(); }
    bool distrusted() const { return !distrust.empty(); }
};

// Connects to `path` (ipc/Connect.h) once its folder is trusted as `naming` asks, and only to a
// listener of this user or root.
TrustedConnection connect_trusted(const std::string& path, SocketNaming naming);

// Writes "PROGRAM: not connecting: WHY" to standard error, once per process: for a library whose
// caller only learns that there is no peer.
void report_distrust(const std::string& why);

} // namespace ipc
