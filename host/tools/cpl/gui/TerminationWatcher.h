#pragma once
// TerminationWatcher: turns SIGTERM into an ordinary quit of the application, so that a program
// stopped by its session or a script still saves its settings and closes the driver connection.
//
// Threads: the signal handler only writes to a pipe; a thread of the watcher reads it and posts
// the quit request to the message thread.

#include <thread>

class TerminationWatcher {
public:
    TerminationWatcher();
    ~TerminationWatcher();

    TerminationWatcher (const TerminationWatcher&) = delete;
    TerminationWatcher& operator= (const TerminationWatcher&) = delete;

private:
    void watch();

    std::thread thread;
};
