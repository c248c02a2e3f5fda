#pragma once
// What this system adds to the user-side IOKit library for its command-line clients: whether the
// kernel host answers at all, before a program starts work that needs it.

#include <string>

namespace iokit {

// Whether the kernel host at ipc::kernel_socket_path() answers a request within the reply limit
// (ipc/Wait.h). Else false, with *error naming the socket and what is wrong: nothing listens
// there, or the host did not answer in time (a stop request ends the wait too).
bool kernel_host_answers(std::string* error);

} // namespace iokit
