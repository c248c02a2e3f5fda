#pragma once
// BusInfoComponent: the "Info" tab of the bus window: the version of the driver that serves the
// bus, the kit's and the panel's own versions, three vendor lines from the defaults and the logo
// from the resources folder.
//
// Threads: mount and unmount may come on the notification thread; they only post an update.

#include "bus_listener.h"
#include "event_bus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class BusInfoComponent : public juce::Component, private juce::AsyncUpdater, public bus_listener {
public:
    BusInfoComponent();
    ~BusInfoComponent() override;

    void mount (krel::sorn::reference<event_bus> bus) override;
    void unmount() override;

    void lookAndFeelChanged() override;
    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    // "%i.%i.%i.%i" of the version word, then " local", " beta" and " instrumented" as its bits say.
    static juce::String versionText (juce::uint32 version);

    juce::String getDriverText() const { return driverLabel.getText(); }
    juce::String getKitText() const { return kitLabel.getText(); }
    juce::String getPanelText() const { return panelLabel.getText(); }
    juce::String getVendorText (int line) const;
    bool hasLogo() const { return logo != nullptr; }

    // Fills the labels (the asynchronous update).
    void refreshTexts();

private:
    void handleAsyncUpdate() override { refreshTexts(); }

    juce::Label driverLabel, kitLabel, panelLabel, vendor1, vendor2, vendor3;
    std::unique_ptr<juce::Drawable> logo;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusInfoComponent)
};
