/*
 * Builds the device window's tabs and list and routes each selection to the pages. A "selected
 * device changed" message marks a selection pending and posts an async update, whose handler hands
 * the selected guid and the bus to each fixed page and to the Blender. The Blender's change
 * notices add, fill and remove mixer tabs, which always sit after fixedTabCount, so fixed pages
 * keep their indexes. Only the shown mixer tab is enabled, both when the current tab changes and
 * when the Blender reports its mixers complete.
 */
#include "DeviceWindow.h"

#include "DefaultsProperties.h"
#include "DeviceFirmwareComponent.h"
#include "DeviceSimpleFirmwareComponent.h"
#include "DeviceTestComponent.h"
#include "KRELLookAndFeel.h"
#include "MixerPageView.h"

DeviceWindowTabs::DeviceWindowTabs()
    : juce::TabbedComponent (juce::TabbedButtonBar::TabsAtTop)
{
}

void DeviceWindowTabs::currentTabChanged (int newIndex, const juce::String&)
{
    auto* app = juce::JUCEApplicationBase::getInstance();
    // Tab changes during application startup leave the enable states as they are.
    if (app != nullptr && app->isInitialising())
        return;
    // Only tabs from fixedTabCount on are switched; fixed pages are never enabled or disabled
    // here.
    for (int i = fixedTabCount; i < getNumTabs(); ++i)
        if (auto* page = getTabContentComponent (i))
            page->setEnabled (i == newIndex);
}

//==============================================================================
DeviceWindow::DeviceWindow()
{
    setName ("Device Window");
    const auto colour = findColour (KRELLookAndFeel::DeviceTabArea);

    addAndMakeVisible (tabs);
    tabs.setTabBarDepth (35);

    deviceList.setRowHeight (60);
    addAndMakeVisible (deviceList);
    deviceList.addActionListener (this);

    // General is added first and counted as fixed; the device list listens to its messages, and
    // the page starts disabled.
    generalPage = new DeviceGeneralComponent();
    tabs.addTab ("General", colour, generalPage, true);
    generalPage->addActionListener (&deviceList);
    devicePages.push_back (generalPage);
    ++tabs.fixedTabCount;
    generalPage->setEnabled (false);

    // The firmware loader, firmware utilities and test pages, where the defaults switch them on;
    // the mixer pages follow the fixed ones.
    if (defaultsSwitch ("showSimpleTab", false)) {
        auto* page = new DeviceSimpleFirmwareComponent();
        // The same object serves as the tab content, as the page that receives the selected device
        // and as the listener for the General page.
        addFixedPage ("Firmware Loader", page, page, page);
        page->setEnabled (false);
    }
    if (defaultsSwitch ("showAdvancedTab", false)) {
        auto* page = new DeviceFirmwareComponent();
        addFixedPage ("Firmware Utils", page, page, page);
    }
    if (defaultsSwitch ("showTestTab", false)) {
        auto* page = new DeviceTestComponent();
        addFixedPage ("Test", page, page, page);
    }

    // The Blender is created once all fixed pages are in place, and this window listens to it
    // before it is activated.
    blender = std::make_unique<Blender>();
    blender->addChangeListener (this);
    blender->activate();

    lookAndFeelChanged();
}

DeviceWindow::~DeviceWindow()
{
    // First, so that no notification reaches the parts of this object already destroyed.
    if (auto followed = bus())
        followed->detach (this);
    // Drops any posted selection update so handleAsyncUpdate cannot run on this object once it is
    // gone.
    cancelPendingUpdate();
    deviceList.removeActionListener (this);
    generalPage->removeActionListener (&deviceList);
    for (auto* listener : pageListeners)
        generalPage->removeActionListener (listener);
    // The mixer pages reach the Blender: they go before it.
    blender->removeChangeListener (this);
    removeMixerPages();
    blender.reset();
    // The tabs own the remaining fixed pages and delete them here.
    tabs.clearTabs();
}

void DeviceWindow::addFixedPage (const juce::String& name, juce::Component* page, DevicePage* selectable, juce::ActionListener* listener)
{
    // Inserted at index fixedTabCount, right after the fixed tabs already present and so before
    // every mixer tab.
    tabs.addTab (name, findColour (KRELLookAndFeel::DeviceTabArea), page, true, tabs.fixedTabCount);
    if (listener != nullptr) {
        generalPage->addActionListener (listener);
        pageListeners.push_back (listener);
    }
    if (selectable != nullptr)
        devicePages.push_back (selectable);
    ++tabs.fixedTabCount;
}

//==============================================================================
void DeviceWindow::mount (krel::sorn::reference<event_bus> bus)
{
    // Once the base class has the bus, the device list is attached to it too.
    bus_listener::mount (bus);
    if (auto held = this->bus())
        held->attach (&deviceList);
}

void DeviceWindow::unmount()
{
    bus_listener::unmount();
}

void DeviceWindow::leaveBus (const krel::sorn::reference<event_bus>& bus)
{
    // A null bus is ignored.
    if (! bus)
        return;
    bus->detach (&deviceList);
    bus->detach (this);
}

void DeviceWindow::update_devicelist()
{
    // Runs on the notification thread, so it only sets the flag and posts an update; several calls
    // before the message thread runs collapse into one handleAsyncUpdate.
    selectionPending = true;
    triggerAsyncUpdate();
}

void DeviceWindow::actionListenerCallback (const juce::String& message)
{
    if (message == "selected device changed")
        update_devicelist();
}

void DeviceWindow::handleAsyncUpdate()
{
    // exchange clears the flag, so an update with no new notice since the last one does nothing.
    if (! selectionPending.exchange (false))
        return;
    if (! bus())
        return;
    const auto guid = deviceList.getSelectedGuid();
    // With no selection but a non-empty list, the first row is selected instead of mounting.
    if (guid != 0)
        mountSelectedDevice();
    else if (deviceList.getNumRows() > 0)
        deviceList.selectRow (0, false, true);
}

void DeviceWindow::mountSelectedDevice()
{
    const auto guid = deviceList.getSelectedGuid();
    if (guid == 0)
        return;
    const auto held = bus();
    // The fixed pages get the guid in tab order, then the Blender gets it.
    for (auto* page : devicePages)
        page->selectDevice (guid, held);
    blender->selectDevice (guid, held);
}

//==============================================================================
juce::Array<DeviceMixerComponent*> DeviceWindow::getMixerPages() const
{
    juce::Array<DeviceMixerComponent*> pages;
    // dynamic_cast skips any tab after the fixed ones whose content is not a MixerPageView.
    for (int i = tabs.fixedTabCount; i < tabs.getNumTabs(); ++i)
        if (auto* view = dynamic_cast<MixerPageView*> (tabs.getTabContentComponent (i)))
            pages.add (&view->getPage());
    return pages;
}

DeviceMixerComponent* DeviceWindow::mixerPage (int mixerIndex) const
{
    // Linear search over the mixer tabs: the first page with that index wins, and nullptr comes
    // back when there is none.
    for (auto* page : getMixerPages())
        if (page->getMixerIndex() == mixerIndex)
            return page;
    return nullptr;
}

void DeviceWindow::removeMixerPages()
{
    // Listeners come off the General page before the tabs delete the pages.
    for (auto* page : getMixerPages())
        generalPage->removeActionListener (page);
    // Removes tabs from the end until only the fixed ones remain.
    while (tabs.getNumTabs() > tabs.fixedTabCount)
        tabs.removeTab (tabs.getNumTabs() - 1);
}

void DeviceWindow::changeListenerCallback (juce::ChangeBroadcaster*)
{
    BlenderChange change;
    // Reads the change the Blender recorded and acts on its kind.
    blender->getLastChange (change);
    switch (change.kind) {
    case BlenderChange::mixerAdded: {
        // A second notice for a mixer index that already has a page adds nothing.
        if (mixerPage (change.mixer) != nullptr)
            break;
        // In a scrolling view, so that a page larger than the tab area stays reachable. The view
        // is what the tabs enable and disable.
        auto* page = new DeviceMixerComponent (change.mixer, *blender);
        auto* view = new MixerPageView (page);
        view->setEnabled (false);
        // Its title carries the device's nickname.
        generalPage->addActionListener (page);
        tabs.addTab (change.text, findColour (KRELLookAndFeel::DeviceTabArea), view, true);
        break;
    }
    case BlenderChange::mixersCleared:
        removeMixerPages();
        // The removed page may have been the one on show: "General" is shown instead.
        tabs.setCurrentTabIndex (0, true);
        break;
    case BlenderChange::channelAdded:
        // Channel and label notices for a mixer with no page are dropped.
        if (auto* page = mixerPage (change.mixer))
            page->addChannel (change.channel, change.text);
        break;
    case BlenderChange::channelXOffset:
        if (auto* page = mixerPage (change.mixer))
            page->setChannelXOffset (change.channel, change.value);
        break;
    case BlenderChange::masterXOffset:
        if (auto* page = mixerPage (change.mixer))
            page->setMasterXOffset (change.value);
        break;
    case BlenderChange::labelAdded:
        if (auto* page = mixerPage (change.mixer))
            page->addLabel (change.value, change.text);
        break;
    case BlenderChange::mixersComplete: {
        const int current = tabs.getCurrentTabIndex();
        // The same rule as currentTabChanged, applied once the mixer tabs, which were added
        // disabled, are all in place.
        for (int i = tabs.fixedTabCount; i < tabs.getNumTabs(); ++i)
            if (auto* page = tabs.getTabContentComponent (i))
                page->setEnabled (i == current);
        break;
    }
    default: break;
    }
}

//==============================================================================
void DeviceWindow::lookAndFeelChanged()
{
    const auto colour = findColour (KRELLookAndFeel::DeviceTabArea);
    repaint();
    // Every tab, mixer tabs included, takes the tab area colour.
    for (int i = 0; i < tabs.getNumTabs(); ++i)
        tabs.setTabBackgroundColour (i, colour);
    repaint();
}

void DeviceWindow::resized()
{
    // The tabs leave 202 px on the right for the list: at 1000 wide the tabs span 798 from x 2,
    // and the list starts at x 807 and is 194 wide.
    tabs.setBounds (2, 32, getWidth() - 202, getHeight() - 65);
    deviceList.setBounds (tabs.getRight() + 7, 100, getWidth() - tabs.getWidth() - 8, getHeight() - 130);
}
