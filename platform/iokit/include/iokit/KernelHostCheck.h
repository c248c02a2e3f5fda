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
// (the host ended, or never was reached; or it was closed when a reply stopped partway), false at
// `deadline_ns` (CLOCK_MONOTONIC), once a stop is asked (ipc/StopRequest.h) or once
// end_kernel_host_wait() was called. For a program that only waits for what the host sends.
bool kernel_host_went(uint64_t deadline_ns);
// Ends the kernel_host_went() wait of any thread, now and later: the program's own work ended
// (its output can no longer be written, say).
void end_kernel_host_wait();

// The deadline (CLOCK_MONOTONIC) that every request to the kernel host shares from now on, beside
// its own: one for a whole command, however many requests it makes. A request after it fails at
// once. UINT64_MAX: none (each request has its own).
void set_command_deadline(uint64_t deadline_ns);

// Whether a request of this process went unanswered: *error then names the socket and why ("the
// kernel host at PATH did not answer within 5 s", or "stopped by SIGTERM while waiting for the
// kernel host at PATH"), the true cause of what failed after it.
bool kernel_host_failed(std::string* error);

} // namespace iokit
