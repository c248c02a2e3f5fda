/*
 * Watches the current thread's run loop for FireWire devices being published or terminated and
 * reads each node's GUID from the registry. Arrivals wait out a settling delay, then go to the
 * arrival passes. Departures stop following the node first, then wait and run the removed-devices
 * pass.
 */
#include "SornMIDIDeviceManager.h"

#include "SornMIDIClock.h"
#include "SornMIDILog.h"

namespace {

constexpr uint32_t kAddedSettleMicroseconds = 550'000;
constexpr uint32_t kRemovedSettleMicroseconds = 100'000;

// The node's GUID, 0 when the service does not say.
uint64_t GUIDOf(io_service_t service)
{
    uint64_t guid = 0;
    CFTypeRef property = IORegistryEntryCreateCFProperty(service, CFSTR("GUID"), kCFAllocatorDefault, 0);
    // Only a CFNumber is read, so a property of any other type leaves the GUID at 0.
    if (property && CFGetTypeID(property) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt64Type, &guid);
    if (property)
        CFRelease(property);
    return guid;
}

} // namespace

SornMIDIDeviceManager::SornMIDIDeviceManager(SornMIDIDevicePublisher* driver)
    : IOServiceClient(CFRunLoopGetCurrent(), IOServiceMatching("IOFireWireDevice"))
    , m_driver(driver)
    , m_arrivals(driver, CFRunLoopGetCurrent())
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDeviceManagerFile, 0, 0, 0, 0);
}

void SornMIDIDeviceManager::ServicePublished(io_service_t service)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, service, 0, 0, 0);
    const uint64_t node = GUIDOf(service);
    SornMIDISleepMicroseconds(kAddedSettleMicroseconds);
    m_arrivals.NodeArrived(node);
}

void SornMIDIDeviceManager::ServiceTerminated(io_service_t service)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, service, 0, 0, 0);
    // When this was the last node followed, NodeLeft also disarms the repeat timer.
    m_arrivals.NodeLeft(GUIDOf(service));
    SornMIDISleepMicroseconds(kRemovedSettleMicroseconds);
    m_driver->CheckForRemovedDevices();
}
