#pragma once
// TerminationWatcher: turns SIGTERM and SIGINT (Ctrl-C in the terminal that started it) into an
// ordinary quit of the application, so that a program stopped by its session, a script or its
// user still saves its settings, closes the driver connection and ends with status 0.
//
// Threads: the signal handler only writes to a pipe; a thread of the watcher reads it and posts
// the quit request to the message thread.

#include <thread>

class TerminationWatcher {
public:
    TerminationWatcher();
    ~TerminationWatcher();

    // (Re)installs the handlers of both signals, over any the framework set since.
    static void catchSignals();
    // Whether one of the signals has come (from any thread, and from the X library's handlers).
    static bool stopRequested();

    TerminationWatcher (const TerminationWatcher&) = delete;
    TerminationWatcher& operator= (const TerminationWatcher&) = delete;

private:
    void watch();

    std::thread thread;
};
