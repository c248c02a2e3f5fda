#pragma once
// XServerLoss: a panel stopped by SIGTERM or SIGINT while its X server stops too (a session or a
// script that stops the display and its programs together) loses the display before it has
// quit in order; the X library would then end it with status 1 and nothing saved. Installed once
// the display is open, this writes the user settings and ends the program with status 0 in that
// case. A display lost without a stop request keeps the X library's own handling.
//
// Threads: the X library calls it on the thread that found the connection broken (the message
// thread).

class XServerLoss {
public:
    // Over the handler in place (the framework's), which it calls when no stop was requested.
    static void install();
};
