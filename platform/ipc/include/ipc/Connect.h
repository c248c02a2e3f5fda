#pragma once
// Every connect to a local socket, the kernel host's own included, goes through here, so that
// none waits on a listener: a listener whose queue is full refuses at once (as the original
// platform's local sockets do, where Linux would wait for room), and no connect waits past a
// short limit or a stop request (ipc/StopRequest.h). A source scan in the tests keeps it so.

#include <cstdint>
#include <string>

namespace ipc {

// Longest a connect may wait for a listener.
constexpr uint64_t kConnectLimitMs = 1000;

// Connects `fd`, a local stream socket, to the socket at `path`; the descriptor's blocking mode
// is kept. Returns 0 or an errno: ECONNREFUSED also for a listener whose queue is full,
// ETIMEDOUT past `limit_ms`, ECANCELED once a stop is asked, ENAMETOOLONG for a path too long.
int connect_local(int fd, const std::string& path, uint64_t limit_ms = kConnectLimitMs);

} // namespace ipc
