#pragma once
// Where kernel sockets (sys/kpi_socket.h) look for local socket paths.

#include <string>

namespace kern {

// A path "/var/run/x" given to sock_connect is used as root + "/var/run/x". Empty (the
// default): paths are used as given. Any thread; set it before the driver connects.
void set_local_socket_root(const std::string& root);
std::string local_socket_root();

} // namespace kern
