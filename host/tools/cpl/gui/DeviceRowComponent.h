#pragma once
// DeviceRowComponent: one row of the device list. It follows its device and draws its name,
// state, lock and master marks, writes state and lock changes to the event log, and flashes a
// highlight (about 8 s) when something needs attention.
//
// Threads: the device_listener handlers run on the notification thread (base_lock held); they
// copy values and status lines into the row under its own mutex and post an update. Drawing, the
// tooltip and the highlight timer run on the message thread.

#include "device_listener.h"
#include "event_device.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <mutex>

class DeviceListComponent;

class DeviceRowComponent : public juce::Component,
                           public juce::SettableTooltipClient,
                           public device_listener,
                           public juce::ActionBroadcaster,
                           private juce::AsyncUpdater,
                           private juce::Timer {
public:
    DeviceRowComponent (DeviceListComponent& list, int row);
    ~DeviceRowComponent() override;

    void mount (krel::sorn::reference<event_device> device) override;
    void unmount() override;
    void update_nickname() override;
    void update_locked() override;
    void update_rx() override;
    void update_tx() override;
    void update_rx_locked() override;
    void update_state() override;
    void update_user (krel::sorn::DEVICE_NOTIFICATION) override {}

    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

    void setSelected (bool selected);
    // Logs name + " : " + text, adds a tooltip line, and with `highlight` starts the highlight.
    void setStatus (const juce::String& text, bool highlight);

    // What the row shows (tests).
    juce::String getDeviceName() const;
    juce::uint64 getGuid() const;
    int getState() const;
    bool isLocked() const;
    int getHighlightCountdown() const;

    static juce::String stateReason (int state);
    static constexpr int highlightTicks = 40;

private:
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void loadIcons();
    juce::String baseTooltip() const;

    DeviceListComponent& list;
    const int row;

    mutable std::mutex mutex;
    juce::String name;
    juce::uint64 guid = 0;
    bool selected = false;
    bool locked = false;
    bool holdsDevice = false;
    int state = 7;
    int highlightCountdown = 0;
    bool highlightRequested = false;
    juce::String pendingTooltipLines;

    std::unique_ptr<juce::Drawable> deviceIcon, lockedIcon, notLockedIcon, masterIcon, warningIcon, infoIcon;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceRowComponent)
};
