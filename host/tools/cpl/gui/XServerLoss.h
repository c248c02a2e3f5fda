#pragma once
// XServerLoss: what the panel does when its X server goes away. The X library would end the
// program with status 1 and nothing saved; installed once the display is open, this writes every
// settings file that holds a change not yet written and ends the program at once (the framework's
// teardown would talk to the lost display):
// - with status 0 when SIGTERM or SIGINT asked it to stop (a session or a script that stops the
//   display and its programs together);
// - otherwise with a message naming the display, and status 1.
//
// Threads: the X library calls it on the thread that found the connection broken (the message
// thread).

class XServerLoss {
public:
    static void install();
};
