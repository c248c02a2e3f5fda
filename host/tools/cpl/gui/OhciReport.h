#pragma once
// The text of the host-controller report: the system (when verbose), then one block per
// controller with its ids, names, speed and support, then "Done.".
//
// Every controller is reported: one the online database does not know gets "No support data
// available." and the listing goes on. When the online database cannot be obtained, the report
// says so and lists the controllers from the built-in table. No controller at all is said
// plainly.

#include <fwi_ohci1394_devices.h>

#include <juce_core/juce_core.h>

namespace OhciReport {

juce::String build (fwi::ohci1394_devices& devices, bool online, bool verbose);

// One controller's block (n counts from 1).
juce::String block (int n, const fwi::OHCI1394_DEV_INFO& info, bool verbose);
juce::String speedText (int maxspeed);
juce::String supportText (int support);

extern const char* const noControllersText;
extern const char* const noOnlineDataText;

} // namespace OhciReport
