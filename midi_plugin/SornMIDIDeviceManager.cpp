#include "SornMIDIDeviceManager.h"

#include "SornMIDIClock.h"
#include "SornMIDIDriver.h"
#include "SornMIDILog.h"

#include <algorithm>

namespace {

constexpr uint32_t kAddedSettleMicroseconds = 550'000;
constexpr uint32_t kRemovedSettleMicroseconds = 100'000;
// A mixer's node is published before the kernel lists the mixer with its MIDI ports (that waits
// for the unit to start and for its first streaming restart), so one pass after a fixed delay
// can miss it for good. The pass is repeated while it came too early (a listed mixer without
// ports, or the node's GUID not yet published), within a bound: a node that is not a mixer is
// never published and ends the retries at the bound.
constexpr int kAddedRetries = 12;
constexpr uint32_t kAddedRetryMicroseconds = 250'000;

// The node's GUID, 0 when the service does not say.
uint64_t GUIDOf(io_service_t service)
{
    uint64_t guid = 0;
    CFTypeRef property = IORegistryEntryCreateCFProperty(service, CFSTR("GUID"), kCFAllocatorDefault, 0);
    if (property && CFGetTypeID(property) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(property), kCFNumberSInt64Type, &guid);
    if (property)
        CFRelease(property);
    return guid;
}

} // namespace

SornMIDIDeviceManager::SornMIDIDeviceManager(SornMIDIDriver* driver)
    : IOServiceClient(CFRunLoopGetCurrent(), IOServiceMatching("IOFireWireDevice"))
    , m_driver(driver)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDeviceManagerFile, 0, 0, 0, 0);
}

void SornMIDIDeviceManager::ServicePublished(io_service_t service)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, service, 0, 0, 0);
    const uint64_t node = GUIDOf(service);
    SornMIDISleepMicroseconds(kAddedSettleMicroseconds);
    for (int retry = 0;; ++retry) {
        const bool complete = m_driver->CheckForAddedDevices();
        uint64_t online[SornMIDIDriver::kMaxDevices];
        const uint32_t count = m_driver->OnlineGUIDs(online);
        const bool nodePublished = node == 0 || std::find(online, online + count, node) != online + count;
        if ((complete && nodePublished) || retry == kAddedRetries)
            break;
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, retry, complete, node, 0);
        SornMIDISleepMicroseconds(kAddedRetryMicroseconds);
    }
}

void SornMIDIDeviceManager::ServiceTerminated(io_service_t service)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDeviceManagerFile, service, 0, 0, 0);
    SornMIDISleepMicroseconds(kRemovedSettleMicroseconds);
    m_driver->CheckForRemovedDevices();
}
