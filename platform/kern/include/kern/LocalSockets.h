#pragma once
// Where kernel sockets (sys/kpi_socket.h) look for local socket paths, and where the outside
// settings daemon listens.

#include <string>

namespace kern {

// A path "/var/run/x" given to sock_connect is used as root + "/var/run/x". Empty (the
// default): paths are used as given. Any thread; set it before the driver connects.
void set_local_socket_root(const std::string& root);
std::string local_socket_root();

// The settings daemon's socket: $ZELKFW_SETTINGSD_SOCKET; else the default this process set
// (set_settings_daemon_socket_default); else the per-user runtime folder,
// $XDG_RUNTIME_DIR/zelkfw/settingsd.sock, or /tmp/zelkfw-<uid>/settingsd.sock without one. The
// one rule for both ends: the driver's wake-up connects there (under the local socket root, as
// every sock_connect) and the simulated daemon listens there. Read from the environment on every
// call; any thread.
std::string settings_daemon_socket_path();

// Whether settings_daemon_socket_path() is a place the user chose: $ZELKFW_SETTINGSD_SOCKET, or
// the default set beside a kernel socket the user named ($ZELKFW_KERNEL_SOCKET, as --socket sets
// it). Else it is in the per-user runtime folder, which a listener there must find the user's
// alone (ipc/SocketTrust.h).
bool settings_daemon_socket_named();

// The path settings_daemon_socket_path() gives when $ZELKFW_SETTINGSD_SOCKET is not set; empty
// for the per-user folders. A kernel host sets it beside its own socket, so that hosts on
// different sockets keep apart. Any thread; set it before the driver connects.
void set_settings_daemon_socket_default(const std::string& path);

} // namespace kern
