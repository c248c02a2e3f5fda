#pragma once
// SIGINT, SIGTERM and SIGHUP as one request to stop, shared by every wait of the process.
//
// A program that takes the signals (catch_signals) is not ended by them: the request is noted and
// every wait on a peer (ipc/Wait.h) ends soon after, so the program ends as its own stop does
// (files complete, settings saved). A wait for a reply may still run for kStopGraceMs after the
// request, so that a peer that answers is still heard (an engine put back to its rate, a
// connection closed in order); a peer that does not answer holds the program no longer.
// A program that changes what other processes see (the engine's rate, a socket, a setup file)
// takes the signals on the first line of main, before any such change, so that no signal ends it
// halfway through one; it also ignores SIGPIPE, so that a closed standard error or output is a
// failed write it goes on from, not its end.
//
// Threads: any. The signal handler only stores and writes to an eventfd; the wakers run on a
// thread of this module.

#include <atomic>
#include <cstdint>
#include <functional>

namespace ipc {

class StopRequest {
public:
    // How long after a stop request a wait for a peer's reply may still run.
    static constexpr uint64_t kStopGraceMs = 2000;

    // SIGINT, SIGTERM and SIGHUP ask for a stop from now on, instead of ending the process, and
    // SIGPIPE is ignored. Installs the handlers again when called again (a framework may have set
    // its own since). A signal that was ignored when the process started (nohup, a background
    // job of a shell without job control) stays ignored: the program carries on through it, as
    // whoever started it asked. Its first call reads what the process inherited, so it comes
    // before anything else sets a handler.
    static void catch_signals();
    // Whether `signal` (SIGINT, SIGTERM or SIGHUP) was ignored when the process started, as the
    // first catch_signals (or this) found it: for a program that takes the signals itself.
    static bool ignored_at_start(int signal);
    // For a program that is ending: the signals end it at once from now on, but those ignored
    // at start, which stay ignored.
    static void release_signals();
    // The name of a signal that asks for a stop: "SIGINT", "SIGTERM" or "SIGHUP".
    static const char* signal_name(int signal);

    // For the tests of a stop at a given point of a program's start: when $ZELKFW_STOP_AT is
    // "POINT:SIGNAL" (a number) with this `point`, the process sends itself that signal here.
    static void test_point(const char* point);
    // Asks for a stop as `signal` would (async-signal-safe): for a program that took the signal
    // itself (sigwait, say).
    static void request(int signal);

    static bool requested();
    // The signal that asked first; 0 before any.
    static int signal();
    // True from the request on: for loops that look at a flag.
    static const std::atomic<bool>& flag();
    // A descriptor readable from the request on (it stays readable): poll it beside the one a
    // wait is for.
    static int fd();
    // Runs `wake` once a stop is asked, on this module's thread (at once, on the caller's, when
    // it was asked already): for waits on a condition variable, which a signal cannot end. It
    // must not block.
    static void on_request(std::function<void()> wake);

    // `deadline_ns` (CLOCK_MONOTONIC), brought forward to kStopGraceMs after a stop request.
    static uint64_t limit(uint64_t deadline_ns);
    static uint64_t now_ns();
};

} // namespace ipc
