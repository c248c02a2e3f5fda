#include "TerminationWatcher.h"

#include "FlashSession.h"

#include <ipc/StopRequest.h>

#include <juce_events/juce_events.h>


TerminationWatcher::TerminationWatcher()
{
    // The request also ends every wait on the kernel host (ipc/Wait.h), so a host that does not
    // answer cannot hold the quit back.
    ipc::StopRequest::on_request ([] {
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            juce::MessageManager::callAsync ([] { FlashSession::requestQuit(); });
    });
    catchSignals();
}

void TerminationWatcher::catchSignals()
{
    ipc::StopRequest::catch_signals();
}

bool TerminationWatcher::stopRequested()
{
    return ipc::StopRequest::requested();
}

TerminationWatcher::~TerminationWatcher()
{
    // The program is ending: a later signal ends it at once (one ignored at start stays ignored).
    ipc::StopRequest::release_signals();
}
