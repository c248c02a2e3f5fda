// Zelk-i Control: the control panel for the Zelk FireWire mixers.

#include "InstanceBeacon.h"
#include "SornCplApplication.h"
#include "TerminationWatcher.h"

namespace {

juce::JUCEApplicationBase* createApplication()
{
    return new SornCplApplication();
}

// A later start of the program: the running one comes to the front (on its message thread).
void raiseRunningInstance()
{
    if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
        return;
    juce::MessageManager::callAsync ([] {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->anotherInstanceStarted ({});
    });
}

} // namespace

int main (int argc, char* argv[])
{
    // One control panel per user: a second start hands over to the first and ends.
    auto beacon = InstanceBeacon::claim (&raiseRunningInstance);
    if (beacon == nullptr)
        return 0;
    // Stopped with SIGTERM, the program still quits in order (and saves its window position).
    TerminationWatcher watcher;
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
