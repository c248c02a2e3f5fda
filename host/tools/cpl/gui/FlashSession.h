#pragma once
// FlashSession: marks a run of flash operations (an upload with its follow-up steps, a delete, a
// download) so that quitting the panel waits for it: a quit asked for meanwhile (the window's
// close button, the system's request) is held and carried out when the last session ends, so a
// sector is never left half written by closing the program.
//
// Threads: message thread.

class FlashSession {
public:
    FlashSession();
    // Carries out a held quit when this was the last session.
    ~FlashSession();

    FlashSession (const FlashSession&) = delete;
    FlashSession& operator= (const FlashSession&) = delete;

    static bool isRunning();
    // Asks the application to quit now, or when the running sessions end; true when it was held.
    static bool requestQuit();
    static bool isQuitHeld();
};
