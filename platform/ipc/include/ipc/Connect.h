#pragma once
// Every connect to a local socket, the kernel host's own included, goes through here, so that
// none waits on a listener for long: the kernel's not at all, a client's no longer than it waits
// for a reply, or until a stop is asked (ipc/StopRequest.h); and every connect checks who
// listens: the user or root. A source scan in the tests keeps it so.

#include <string>

namespace ipc {

// What a connect does when the listener's queue is full.
enum class FullQueue {
    wait,   // waits for room, at most the reply limit (ipc/Wait.h): a client of a busy server
    refuse, // refuses at once, as the original platform's local sockets do: the kernel's own
};

// Connects `fd`, a local stream socket, to the socket at `path`; the descriptor's blocking mode
// is kept. The process listening there must run as this user or as root (its SO_PEERCRED),
// wherever the socket is: a folder checked before may have been swapped for another user's since.
// Returns 0 or an errno: ECONNREFUSED also for a full queue (FullQueue::refuse), ETIMEDOUT when no
// room came within the limit, ECANCELED when a stop was asked and its grace passed before room came
// (from whatever thread the stop was asked), ENAMETOOLONG for a path too long, EPERM for a listener
// of another user (the connection shut down, nothing sent; *distrust, when given, says whose:
// ipc::peer_distrust).
int connect_local(int fd, const std::string& path, FullQueue full, std::string* distrust = nullptr);

} // namespace ipc
