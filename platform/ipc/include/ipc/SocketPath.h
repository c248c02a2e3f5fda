#pragma once

#include "ipc/SocketTrust.h"

#include <string>

namespace ipc {

// The kernel host's socket: $ZELKFW_KERNEL_SOCKET, else a per-user runtime folder
// ($XDG_RUNTIME_DIR/zelkfw/kernel.sock, or /tmp/zelkfw-<uid>/kernel.sock).
std::string kernel_socket_path();

// That order in words, for the programs' help texts (on two lines).
constexpr const char* kKernelSocketDefaults =
    "$ZELKFW_KERNEL_SOCKET,\nelse $XDG_RUNTIME_DIR/zelkfw/kernel.sock, else /tmp/zelkfw-<uid>/kernel.sock";

// How the kernel host's socket was given: named when $ZELKFW_KERNEL_SOCKET is set (as --socket
// sets it), else in the per-user folder (ipc/SocketTrust.h).
SocketNaming kernel_socket_naming();

// Creates the parent folder of `path` (mode 0700) when missing. An existing one must be this
// user's and writable by no one else, unless the path was named by the user (`naming`, by
// default the kernel socket's). False when it cannot be had, with errno set and *why (when
// given) naming the folder and the reason.
bool make_private_parent(const std::string& path, std::string* why = nullptr);
bool make_private_parent(const std::string& path, SocketNaming naming, std::string* why);

} // namespace ipc
