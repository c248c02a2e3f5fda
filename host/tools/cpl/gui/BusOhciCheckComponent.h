#pragma once
// BusOhciCheckComponent: the "System" page of the bus window: checks the host's FireWire (OHCI
// 1394) controllers against the compatibility data, from the built-in table or ("Online") the
// online database, shows the report and saves it as a text file on request.
//
// Threads: message thread. An online check runs on a worker behind the progress window
// (OhciLookupThread), which the user can cancel; the message thread keeps running meanwhile.

#include <fwi_ohci1394_devices.h>

#include <juce_gui_basics/juce_gui_basics.h>

class BusOhciCheckComponent : public juce::Component, public juce::Button::Listener {
public:
    BusOhciCheckComponent();
    ~BusOhciCheckComponent() override;

    // Builds the report, shows it and saves it when asked; nothing when an online look-up was
    // cancelled.
    void scan();
    juce::String getLastReport() const { return lastReport; }

    void buttonClicked (juce::Button*) override;
    void lookAndFeelChanged() override;
    void broughtToFront() override { lookAndFeelChanged(); }
    void paint (juce::Graphics&) override {}
    void resized() override {}

    juce::Button& getScanButton() { return scanButton; }
    juce::ToggleButton& getOnlineSwitch() { return onlineSwitch; }
    juce::ToggleButton& getVerboseSwitch() { return verboseSwitch; }

    // Writes the report to `file` (".txt" appended unless the name ends so), asking before
    // replacing one; an alert when it cannot be written.
    static void save (const juce::String& report, juce::File file);

private:
    fwi::ohci1394_devices devices;
    juce::TextButton scanButton { "Scan now" };
    juce::ToggleButton onlineSwitch { "Online" };
    juce::ToggleButton verboseSwitch { "Verbose" };
    juce::String lastReport;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusOhciCheckComponent)
};
