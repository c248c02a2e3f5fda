/*
 * Lists the devices on the followed bus, with one DeviceRowComponent per row, attached to its
 * device. Bus notifications copy the device count and master guid under the mutex and post an
 * update. The update broadcasts "selected device changed" and rebuilds the rows on the message
 * thread. Messages from the rows are handled or passed on: a nickname change redraws the list, and
 * "update rx" is passed on as "update channels".
 */
#include "DeviceListComponent.h"

#include "DeviceRowComponent.h"
#include "EventLog.h"

DeviceListComponent::DeviceListComponent()
    : juce::ListBox ("dev list", nullptr)
{
    setModel (this);
    setMultipleSelectionEnabled (false);
    setOpaque (false);
    setColour (juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
}

DeviceListComponent::~DeviceListComponent()
{
    // First, so that no notification reaches the parts of this object already destroyed.
    if (auto followed = bus())
        followed->detach (this);
    // Drops any posted update, so handleAsyncUpdate cannot run once destruction has begun.
    cancelPendingUpdate();
    // The rows go with the list box; they detach themselves.
    setModel (nullptr);
}

//==============================================================================
void DeviceListComponent::mount (krel::sorn::reference<event_bus> bus)
{
    bus_listener::mount (bus);
    if (! this->bus())
        return;
    // Fills the count and master guid at once, because attach does not otherwise trigger these
    // updates.
    update_devicelist();
    update_master();
}

void DeviceListComponent::unmount()
{
    bus_listener::unmount();
    triggerAsyncUpdate();
}

void DeviceListComponent::update_devicelist()
{
    auto held = bus();
    if (! held)
        return;
    const int count = (int) held->devices().size();
    {
        std::lock_guard<std::mutex> guard (mutex);
        deviceCount = count;
    }
    triggerAsyncUpdate();
}

void DeviceListComponent::update_master()
{
    auto held = bus();
    if (! held)
        return;
    const auto master = held->master();
    {
        std::lock_guard<std::mutex> guard (mutex);
        masterGuid = master;
    }
    triggerAsyncUpdate();
}

juce::uint64 DeviceListComponent::getMasterGuid() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return masterGuid;
}

void DeviceListComponent::handleAsyncUpdate()
{
    if (! bus()) {
        std::lock_guard<std::mutex> guard (mutex);
        // Without a bus, the count is zeroed so that updateContent removes every row after
        // unmount.
        deviceCount = 0;
    }
    // Sent on every update, even when the selection is unchanged, so the device pages re-read the
    // selected device.
    sendActionMessage ("selected device changed");
    updateContent();
    repaint();
}

//==============================================================================
int DeviceListComponent::getNumRows()
{
    std::lock_guard<std::mutex> guard (mutex);
    return deviceCount;
}

juce::Component* DeviceListComponent::refreshComponentForRow (int row, bool selected, juce::Component* existing)
{
    // Rows are never reused: the old component is deleted and a new one is built and attached for
    // each call. Returning nullptr leaves that row empty.
    if (auto* old = dynamic_cast<DeviceRowComponent*> (existing)) {
        old->removeActionListener (this);
        delete old;
    } else {
        delete existing;
    }

    auto held = bus();
    if (! held || row < 0)
        return nullptr;
    const auto devices = held->devices();
    // The device list is read again here, so a row beyond a list that has since shrunk gets no
    // component.
    if ((size_t) row >= devices.size())
        return nullptr;

    auto* rowComponent = new DeviceRowComponent (*this, row);
    rowComponent->setSelected (selected);
    devices[(size_t) row]->attach (rowComponent);
    rowComponent->addActionListener (this);
    return rowComponent;
}

void DeviceListComponent::selectedRowsChanged (int)
{
    sendActionMessage ("selected device changed");
}

juce::uint64 DeviceListComponent::getSelectedGuid() const
{
    const int row = getSelectedRow (0);
    auto held = bus();
    // 0 means no device: nothing is selected, there is no bus, or the row no longer has a device.
    if (row < 0 || ! held)
        return 0;
    const auto devices = held->devices();
    if ((size_t) row >= devices.size() || ! devices[(size_t) row])
        return 0;
    return devices[(size_t) row]->guid();
}

void DeviceListComponent::actionListenerCallback (const juce::String& message)
{
    if (message == "nickname changed")
        updateContent();
    else if (message == "update rx")
        sendActionMessage ("update channels");
}

void DeviceListComponent::mouseUp (const juce::MouseEvent& event)
{
    juce::ListBox::mouseUp (event);
    // A shift-click without a drag opens the event log window.
    if (event.mods.isShiftDown() && ! event.mouseWasDraggedSinceMouseDown())
        EventLogWindow::show();
}

void DeviceListComponent::lookAndFeelChanged()
{
    juce::ListBox::lookAndFeelChanged();
    repaint();
    // The transparent background is set again after the base class has handled the change, so the
    // list stays see-through.
    setColour (juce::ListBox::backgroundColourId, juce::Colours::transparentBlack);
}
