#pragma once

#include <string>

namespace zelk::sim {

// Where the settings daemon listens, and where the driver's wake-up connects (the driver keeps
// the same rule on its side): $ZELKFW_SETTINGSD_SOCKET, else the per-user runtime folder beside
// the kernel host's socket ($XDG_RUNTIME_DIR/zelkfw/settingsd.sock, or
// /tmp/zelkfw-<uid>/settingsd.sock). The kernel's local address holds at most 103 bytes of it.
std::string settingsd_socket_path();

} // namespace zelk::sim
