#pragma once
// BusWindow: the bus half of the main window: tabs "Bus" (settings), optionally "System" (the
// host-controller report, when the defaults switch showSystem is on) and "Info". It follows one
// bus and hands it on to the Bus and Info pages.
//
// Threads: mount and unmount run under base_lock on the thread that attaches or drops the bus.

#include "BusGeneralComponent.h"
#include "BusInfoComponent.h"
#include "bus_listener.h"

#include <juce_gui_basics/juce_gui_basics.h>

class BusWindow : public juce::Component, public juce::ChangeListener, public bus_listener {
public:
    // `systemPage` is the host-controller page shown when showSystem is on (none: no such tab).
    explicit BusWindow (juce::Component* systemPage = nullptr);
    ~BusWindow() override;

    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    void mount (krel::sorn::reference<event_bus> bus) override;
    void unmount() override;
    // Stops following `bus` (this window and its pages), e.g. before following another bus.
    void leaveBus (const krel::sorn::reference<event_bus>& bus);

    void lookAndFeelChanged() override;
    void resized() override;

    BusGeneralComponent& getGeneralPage() { return *generalPage; }
    BusInfoComponent& getInfoPage() { return *infoPage; }
    juce::TabbedComponent& getTabs() { return tabs; }

private:
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    BusGeneralComponent* generalPage;
    BusInfoComponent* infoPage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BusWindow)
};
