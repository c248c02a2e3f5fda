/*
 * Runs OhciReport::build off the message thread, either behind a cancellable progress window or,
 * when set windowless, on a plain thread while the message loop keeps running.
 */
#include "OhciLookupThread.h"

#include "OhciReport.h"

#include <atomic>
#include <functional>

namespace {

std::atomic<bool> runWindowless { false };

} // namespace

const char* const OhciLookupThread::windowTitle = "OHCI Controller Info";

OhciLookupThread::OhciLookupThread (fwi::ohci1394_devices& d, bool isOnline, bool isVerbose)
    // Cancelling waits for the worker (-1): the stop check ends a download within a moment.
    : juce::ThreadWithProgressWindow (windowTitle, true, true, -1, "Cancel"), devices (d), online (isOnline), verbose (isVerbose)
{
    setStatusMessage ("Looking online for the latest controller information...");
    // A negative progress shows a bar with no known end.
    setProgress (-1.0);
}

void OhciLookupThread::run()
{
    devices.set_stop_check ([this] { return threadShouldExit(); });
    report = OhciReport::build (devices, online, verbose);
    // The stop check is cleared so devices no longer calls back into this thread object once it is
    // gone.
    devices.set_stop_check (nullptr);
}

void OhciLookupThread::setWindowless (bool windowless)
{
    runWindowless = windowless;
}

std::optional<juce::String> OhciLookupThread::build (fwi::ohci1394_devices& devices, bool online, bool verbose)
{
    if (runWindowless) {
        juce::String report;
        struct Worker : juce::Thread {
            Worker (const std::function<void()>& b) : juce::Thread ("OHCI look-up"), body (b) {}
            void run() override { body(); }
            std::function<void()> body;
        } worker ([&] { report = OhciReport::build (devices, online, verbose); });
        worker.startThread();
        // Running the dispatch loop in 5 ms slices keeps queued messages served; report is read
        // only after the worker ends.
        while (worker.isThreadRunning())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        return report;
    }
    OhciLookupThread thread (devices, online, verbose);
    // runThread gives false when the user cancels, which yields no report.
    if (! thread.runThread())
        return std::nullopt;
    return thread.report;
}
