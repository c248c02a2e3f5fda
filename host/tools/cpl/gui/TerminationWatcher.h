#pragma once
// TerminationWatcher: turns SIGTERM, SIGINT (Ctrl-C in the terminal that started it) and SIGHUP
// (the terminal closed) into an
// ordinary quit of the application, so that a program stopped by its session, a script or its
// user still saves its settings, closes the driver connection and ends with status 0.
//
// The signals are the process's stop request (ipc/StopRequest.h), which also ends every wait on
// the kernel host. A signal ignored when the panel started (nohup) stays ignored.
//
// Threads: the signal handler only notes the request; the stop request's thread posts the quit
// request to the message thread.

class TerminationWatcher {
public:
    TerminationWatcher();
    ~TerminationWatcher();

    // (Re)installs the handlers of the signals, over any the framework set since.
    static void catchSignals();
    // Whether one of the signals has come (from any thread, and from the X library's handlers).
    static bool stopRequested();

    TerminationWatcher (const TerminationWatcher&) = delete;
    TerminationWatcher& operator= (const TerminationWatcher&) = delete;
};
