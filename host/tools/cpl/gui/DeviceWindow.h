#pragma once
// DeviceWindow: the device half of the main window: the device list beside a tabbed area with one
// page per view of the selected device. It hands every selection of the list to its pages.
//
// The fixed pages come first ("General", then the firmware and test pages where the defaults
// switch them on); the mixer pages of the selected device follow them. The window keeps the
// count of fixed tabs, so pages added behind them never move the fixed ones.
//
// Threads: update_devicelist runs on the notification thread and only marks the selection
// pending and posts an update; everything else runs on the message thread.

#include "DeviceGeneralComponent.h"
#include "DeviceMixerComponent.h"
#include "DeviceListComponent.h"
#include "DevicePage.h"
#include "bus_listener.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>
#include <vector>

class DeviceWindow;

class DeviceWindowTabs : public juce::TabbedComponent {
public:
    DeviceWindowTabs();

    // Enables only the shown page among those after the fixed ones (not while starting up).
    void currentTabChanged (int newIndex, const juce::String& newName) override;

    int fixedTabCount = 0;
};

class DeviceWindow : public juce::Component,
                     public juce::ActionListener,
                     public juce::ChangeListener,
                     public bus_listener,
                     private juce::AsyncUpdater {
public:
    DeviceWindow();
    ~DeviceWindow() override;

    void mount (krel::sorn::reference<event_bus> bus) override;
    void unmount() override;
    void update_devicelist() override;
    // Stops following `bus` (this window and its list), e.g. before following another bus.
    void leaveBus (const krel::sorn::reference<event_bus>& bus);

    void actionListenerCallback (const juce::String& message) override;
    // The Blender's layout notices: mixer pages made, filled and removed.
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    // Hands the list's selected device to every page.
    void mountSelectedDevice();

    // Adds a fixed page after the present ones (before any mixer page), listening to the General
    // page's "nickname changed"; the tabs own it.
    void addFixedPage (const juce::String& name, juce::Component* page, DevicePage* selectable, juce::ActionListener* listener);

    void lookAndFeelChanged() override;
    void resized() override;

    DeviceGeneralComponent& getGeneralPage() { return *generalPage; }
    DeviceListComponent& getDeviceList() { return deviceList; }
    DeviceWindowTabs& getTabs() { return tabs; }
    Blender& getBlender() { return *blender; }
    // The mixer pages in tab order.
    juce::Array<DeviceMixerComponent*> getMixerPages() const;

private:
    void handleAsyncUpdate() override;
    DeviceMixerComponent* mixerPage (int mixerIndex) const;
    void removeMixerPages();

    DeviceWindowTabs tabs;
    DeviceListComponent deviceList;
    DeviceGeneralComponent* generalPage = nullptr;
    // The fixed pages in tab order, General first.
    std::vector<DevicePage*> devicePages;
    // The fixed pages that hear the General page's "nickname changed".
    std::vector<juce::ActionListener*> pageListeners;
    std::atomic<bool> selectionPending { false };
    // The mixer model of the selected device; outlives the mixer pages, which are removed first.
    std::unique_ptr<Blender> blender;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceWindow)
};
