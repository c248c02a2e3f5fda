#pragma once
// OhciLookupThread: builds the host-controller report on a worker thread behind the panel's
// modal progress window, so that the message thread keeps running while the online database
// downloads (a slow server no longer freezes the window). The window's Cancel button stops the
// download at once through the look-up's stop check (the worker is waited for, never killed),
// and then there is no report.
//
// Threads: build on the message thread; run on the worker, which alone uses `devices` until
// build returns.

#include <fwi_ohci1394_devices.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

class OhciLookupThread : private juce::ThreadWithProgressWindow {
public:
    // The report of OhciReport::build, or none when the user cancelled.
    static std::optional<juce::String> build (fwi::ohci1394_devices& devices, bool online, bool verbose);
    // Without a window (for tests without a display): the worker runs while the message loop
    // does, and nothing can cancel it.
    static void setWindowless (bool windowless);

    static const char* const windowTitle;

private:
    OhciLookupThread (fwi::ohci1394_devices& devices, bool online, bool verbose);
    void run() override;

    fwi::ohci1394_devices& devices;
    const bool online, verbose;
    juce::String report;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OhciLookupThread)
};
