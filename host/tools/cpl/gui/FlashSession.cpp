/*
 * A count of live FlashSession objects decides whether a quit request runs at once or is held. The
 * last session to end carries out a held quit on the message loop.
 */
#include "FlashSession.h"

#include <juce_events/juce_events.h>

namespace {
int running = 0;
bool quitHeld = false;
} // namespace

FlashSession::FlashSession()
{
    ++running;
}

FlashSession::~FlashSession()
{
    if (--running == 0 && quitHeld) {
        quitHeld = false;
        // The quit is posted rather than called, so it runs after the code that ended the session
        // has returned.
        juce::MessageManager::callAsync ([] { juce::JUCEApplicationBase::quit(); });
    }
}

bool FlashSession::isRunning()
{
    return running > 0;
}

bool FlashSession::requestQuit()
{
    if (running > 0) {
        quitHeld = true;
        return true;
    }
    // With no session running, the quit is immediate and the result reports that it was not held.
    juce::JUCEApplicationBase::quit();
    return false;
}

bool FlashSession::isQuitHeld()
{
    return quitHeld;
}
