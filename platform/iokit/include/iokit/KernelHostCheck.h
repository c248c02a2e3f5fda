#pragma once
// What this system adds to the user-side IOKit library for its command-line clients: whether the
// kernel host answers at all, before a program starts work that needs it.

#include <cstdint>
#include <string>

namespace iokit {

// Whether the kernel host at ipc::kernel_socket_path() answers a request within the reply limit
// (ipc/Wait.h). Else false, with *error naming the socket and what is wrong: nothing listens
// there, or the host did not answer in time (a stop request ends the wait too).
// Asked again, it asks again, also after the host once did not answer; but with
// AfterSilence::no_second_wait a connection whose host left one of this command's requests
// unanswered is not waited for again (false at once, "did not answer"): one deadline per command.
enum class AfterSilence { ask_again, no_second_wait };
bool kernel_host_answers(std::string* error, AfterSilence after = AfterSilence::ask_again);

// Blocks while this process's connection to the kernel host stays up: true once it went down
// (the host ended, or never was reached), false at `deadline_ns` (CLOCK_MONOTONIC) or once a stop
// is asked (ipc/StopRequest.h). For a program that only waits for what the host sends.
bool kernel_host_went(uint64_t deadline_ns);

} // namespace iokit
