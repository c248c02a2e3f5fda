#pragma once
// LockStatusComponent: the clock-lock indicator of the bus panel. It follows the bus's master
// device and shows whether the system clock is locked; it draws nothing while no master is known.
//
// Threads: attachToMaster and update_locked run on the notification thread (base_lock held) or on
// the message thread; they only copy the lock bit and the tooltip text and post "repaint" to the
// indicator itself, which applies both on the message thread.

#include "device_listener.h"
#include "event_bus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <mutex>

class LockStatusComponent : public juce::Component,
                            public juce::SettableTooltipClient,
                            public device_listener,
                            public juce::ActionBroadcaster,
                            public juce::ActionListener {
public:
    LockStatusComponent();
    ~LockStatusComponent() override;

    // Follows the bus's master device (none when the bus does not find it).
    void attachToMaster (const krel::sorn::reference<event_bus>& bus);

    void mount (krel::sorn::reference<event_device> device) override;
    void unmount() override;
    void update_locked() override;
    void actionListenerCallback (const juce::String& message) override;

    void lookAndFeelChanged() override { repaint(); }
    void paint (juce::Graphics&) override;
    void resized() override {}

    // What the indicator shows (tests): whether it follows a device, and its lock.
    bool hasMaster() const;
    bool isLocked() const;

    static const char* const notLockedTip;

private:
    mutable std::mutex mutex;
    bool holdsDevice = false;
    bool locked = false;
    juce::String tooltip;

    std::unique_ptr<juce::Drawable> warningIcon, notLockedIcon;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LockStatusComponent)
};
