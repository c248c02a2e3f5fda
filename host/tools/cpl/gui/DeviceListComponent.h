#pragma once
// DeviceListComponent: the list of the bus's devices beside the device pages, its own model. One
// DeviceRowComponent per device, rebuilt at every refresh. The selected row decides which device
// the pages show: the list says "selected device changed" and the device window asks it for the
// selected GUID.
//
// Threads: the bus_listener handlers run on the notification thread (base_lock held) and only
// copy the device count and master GUID under the list's mutex and post an update; the list box
// work runs on the message thread.

#include "bus_listener.h"
#include "event_bus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

class DeviceListComponent : public juce::ListBox,
                            public juce::ListBoxModel,
                            public juce::ActionBroadcaster,
                            public juce::ActionListener,
                            public bus_listener,
                            private juce::AsyncUpdater {
public:
    DeviceListComponent();
    ~DeviceListComponent() override;

    void actionListenerCallback (const juce::String& message) override;
    int getNumRows() override;
    void paintListBoxItem (int, juce::Graphics&, int, int, bool) override {}
    juce::Component* refreshComponentForRow (int row, bool selected, juce::Component* existing) override;
    void selectedRowsChanged (int) override;

    void mount (krel::sorn::reference<event_bus> bus) override;
    void unmount() override;
    void update_master() override;
    void update_devicelist() override;

    void mouseUp (const juce::MouseEvent&) override;
    void lookAndFeelChanged() override;

    // The GUID of the device at the first selected row; 0 when there is none.
    juce::uint64 getSelectedGuid() const;
    juce::uint64 getMasterGuid() const;

private:
    void handleAsyncUpdate() override;

    mutable std::mutex mutex;
    int deviceCount = 0;
    juce::uint64 masterGuid = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceListComponent)
};
