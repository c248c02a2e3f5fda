#pragma once
// TheSystem: the control panel's system object. It tells the main content component by the
// action message "bus changed" when the list of buses has changed; JUCE delivers the message to
// the action listeners on the message thread.
//
//   krel::sorn::reference<TheSystem> system = krel::sorn::system<event_bus>::static_create<TheSystem>();
//   system->addActionListener(this);
//
// The only part of the kit's specialisations that needs JUCE: the program that links JUCE
// compiles it. Create it on the message thread (JUCE's broadcaster requires the message manager
// to exist), before the message loop runs.

#include "TheSystemBase.h"

#include <juce_events/juce_events.h>

class TheSystem : public TheSystemBase, public juce::ActionBroadcaster {
public:
    TheSystem() = default;
    ~TheSystem() override = default;

protected:
    // Posted from the notification thread; JUCE delivers it on the message thread.
    void bus_changed() override { sendActionMessage("bus changed"); }
};
