// Zelk-i Control: the control panel for the Zelk FireWire mixers.

#include "InstanceBeacon.h"
#include "SornCplApplication.h"
#include "TerminationWatcher.h"
#include "XDisplayCheck.h"
#include "XServerLoss.h"

#include <zelk/cli/CommandLine.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr const char* programName = "Zelk-i Control";

juce::JUCEApplicationBase* createApplication()
{
    // Runs first thing in the message loop, once initialise has opened the display.
    juce::MessageManager::callAsync ([] { XServerLoss::install(); });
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
    // Stopped with SIGTERM, SIGINT or SIGHUP, from the first line on, the program still quits in
    // order (and saves its settings and window position).
    TerminationWatcher watcher;
    // --help and --version are answered before anything is opened or looked for.
    CLI::App app { "The control panel of the Zelk FireWire mixers: the bus's sample rate, sync source, clock\n"
                   "master and operation mode, each mixer's name, firmware and mixer pages. One runs per user;\n"
                   "a second start brings it to the front." };
    zelk::cli::configure (app, programName);
    if (std::optional<int> status = zelk::cli::parse (app, argc, argv))
        return *status;

    if (const auto problem = XDisplayCheck::problem(); ! problem.empty()) {
        std::fprintf (stderr, "%s: needs an X display: %s\n", programName, problem.c_str());
        return zelk::cli::kExitFailure;
    }

    // One control panel per user: a second start hands over to the first and ends.
    std::string beaconError;
    auto beacon = InstanceBeacon::claim (&raiseRunningInstance, &beaconError);
    if (beacon == nullptr && ! beaconError.empty()) {
        std::fprintf (stderr, "%s: %s\n", programName, beaconError.c_str());
        return zelk::cli::kExitFailure;
    }
    if (beacon == nullptr || TerminationWatcher::stopRequested())
        return 0;
    juce::JUCEApplicationBase::createInstance = &createApplication;
    return juce::JUCEApplicationBase::main (argc, const_cast<const char**> (argv));
}
