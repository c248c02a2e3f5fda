#pragma once
// Whom a client may take for the peer it looks for. A socket in a per-user folder is trusted
// only when that folder is the user's own and no one else can write to it: anyone who can put a
// socket there could pose as the kernel host or a server, answer in its place and hand over
// memory. A socket the user named (an environment variable, --socket) may be anywhere, so there
// the listener itself must be the user or root (its SO_PEERCRED).
//
// Every client connects through connect_trusted(), and every program that listens in such a
// folder makes it private or fails (make_private_parent, ipc/SocketPath.h); a source scan in the
// tests keeps the clients on this path.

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

// Connects to `path` (ipc/Connect.h) once it is trusted as `naming` asks.
TrustedConnection connect_trusted(const std::string& path, SocketNaming naming);

// Writes "PROGRAM: not connecting: WHY" to standard error, once per process: for a library whose
// caller only learns that there is no peer.
void report_distrust(const std::string& why);

} // namespace ipc
