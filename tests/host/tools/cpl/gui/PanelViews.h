#pragma once
// What the panel tests look at in a main content component: its pages and device rows, and the
// wait until the panel shows a given number of mixers on a settled bus.

#include "JuceTestEnvironment.h"

#include <ContentComp.h>
#include <DeviceRowComponent.h>
#include <DeviceWindow.h>

namespace cpl_test {

inline BusGeneralComponent& busPage (ContentComp& content) { return content.getBusWindow()->getGeneralPage(); }
inline DeviceListComponent& deviceList (ContentComp& content) { return content.getDeviceWindow()->getDeviceList(); }
inline DeviceGeneralComponent& generalPage (ContentComp& content) { return content.getDeviceWindow()->getGeneralPage(); }

inline DeviceRowComponent* deviceRow (ContentComp& content, int index)
{
    return dynamic_cast<DeviceRowComponent*> (deviceList (content).getComponentForRowNumber (index));
}

// The device window's page of type `Page` (the first such tab), or null.
template <class Page>
Page* findDevicePage (ContentComp& content)
{
    auto& tabs = content.getDeviceWindow()->getTabs();
    for (int i = 0; i < tabs.getNumTabs(); ++i)
        if (auto* page = dynamic_cast<Page*> (tabs.getTabContentComponent (i)))
            return page;
    return nullptr;
}

// The panel shows `devices` mixers in the list and the master box, and a settled bus.
inline bool panelShows (ContentComp& content, int devices)
{
    return pumpUntil ([&] {
        auto& page = busPage (content);
        return deviceList (content).getNumRows() == devices && page.getMasterBox().getNumItems() == devices
            && (devices == 0
                || (page.getMasterBox().getSelectedId() > 0 && page.getRateBox().getSelectedId() > 0
                    && deviceRow (content, devices - 1) != nullptr && generalPage (content).isEnabled()));
    });
}

} // namespace cpl_test
