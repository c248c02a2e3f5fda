#pragma once

#include <string>

namespace ipc {

// The kernel host's socket: $ZELKFW_KERNEL_SOCKET, else a per-user runtime folder
// ($XDG_RUNTIME_DIR/zelkfw/kernel.sock, or /tmp/zelkfw-<uid>/kernel.sock).
std::string kernel_socket_path();

// That order in words, for the programs' help texts (on two lines).
constexpr const char* kKernelSocketDefaults =
    "$ZELKFW_KERNEL_SOCKET,\nelse $XDG_RUNTIME_DIR/zelkfw/kernel.sock, else /tmp/zelkfw-<uid>/kernel.sock";

// Creates the parent folder of `path` (mode 0700) when missing. False when it cannot.
bool make_private_parent(const std::string& path);

} // namespace ipc
