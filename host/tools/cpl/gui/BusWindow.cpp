/*
 * Builds the bus window's tabs and hands the followed bus on to the Bus and Info pages. mount
 * attaches both pages to the bus the window now follows. leaveBus detaches the pages and then the
 * window from a given bus. The destructor removes the tabs before detaching the window itself. The
 * System page comes from the caller; the tab bar takes it over only when showSystem is on, and
 * otherwise it is deleted here.
 */
#include "BusWindow.h"

#include "DefaultsProperties.h"
#include "KRELLookAndFeel.h"

BusWindow::BusWindow (juce::Component* systemPage)
{
    setName ("Bus Window");
    addAndMakeVisible (tabs);
    tabs.setTabBarDepth (35);
    tabs.getTabbedButtonBar().addChangeListener (this);

    const auto colour = findColour (KRELLookAndFeel::GlobalTabArea);
    generalPage = new BusGeneralComponent();
    tabs.addTab ("Bus", colour, generalPage, true);
    // Held in a unique_ptr so that a page passed in but not shown (switch off, or nothing passed)
    // is deleted when the constructor ends; release hands ownership to the tab, whose last
    // argument true makes the tabbed component delete it.
    std::unique_ptr<juce::Component> system (systemPage);
    if (system != nullptr && defaultsSwitch ("showSystem", false))
        tabs.addTab ("System", colour, system.release(), true);
    infoPage = new BusInfoComponent();
    tabs.addTab ("Info", colour, infoPage, true);
    lookAndFeelChanged();
}

BusWindow::~BusWindow()
{
    // The pages first (they detach themselves), then this window.
    tabs.getTabbedButtonBar().removeChangeListener (this);
    // clearTabs deletes every page added with ownership, generalPage and infoPage among them, so
    // the raw page pointers must not be used after this line.
    tabs.clearTabs();
    if (auto followed = bus())
        followed->detach (this);
}

void BusWindow::mount (krel::sorn::reference<event_bus> bus)
{
    bus_listener::mount (bus);
    // The pages are attached only when the base class now holds a bus; a null reference leaves
    // them unattached.
    if (auto held = this->bus()) {
        held->attach (generalPage);
        held->attach (infoPage);
    }
}

void BusWindow::unmount()
{
    bus_listener::unmount();
}

void BusWindow::leaveBus (const krel::sorn::reference<event_bus>& bus)
{
    // Nothing followed yet (a null reference) means there is nothing to leave.
    if (! bus)
        return;
    bus->detach (generalPage);
    bus->detach (infoPage);
    bus->detach (this);
}

void BusWindow::lookAndFeelChanged()
{
    const auto colour = findColour (KRELLookAndFeel::GlobalTabArea);
    repaint();
    for (int i = 0; i < tabs.getNumTabs(); ++i)
        tabs.setTabBackgroundColour (i, colour);
    repaint();
}

void BusWindow::resized()
{
    tabs.setBounds (2, 2, getWidth() - 4, 158);
}
