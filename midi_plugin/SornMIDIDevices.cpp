// SornMIDIDriver: publication of the mixers as CoreMIDI devices, on the thread of the hot-plug
// watcher's run loop. A device is recognised across runs only by "SornVersion", "SornGUID" and
// "SornIndex", never by its name.

#include "SornMIDIDriver.h"

#include "SornMIDILog.h"

#include <CoreMIDI/CoreMIDI.h>
#include <CoreMIDI/MIDIDriver.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace krel::sorn;

namespace {

constexpr SInt32 kScheduleAdvanceMicroseconds = 12000;

struct MIDIDeviceInfo {
    uint32_t productKey;
    const char* name;
    const char* manufacturer;
    const char* portNames[SornMIDIDriver::kMaxPorts];
};

// Per-product descriptions. The one entry matches no 10-bit product id, so the defaults apply;
// the lookup stays for products that get their own texts.
const MIDIDeviceInfo sMIDIDeviceInfo[] = {
    { 0xA5C3A5C3, "No Name", nullptr, {} },
};

const char kDefaultDeviceName[] = "Zelk FireWire";
const char kDefaultManufacturer[] = "TARV Technologies Inc.";
const char kDefaultPortFormat[] = "Zelk FireWire Port %d";
const char kEntryPortFormat[] = "Port %d";

CFStringRef SornVersionKey() { return CFSTR("SornVersion"); }
CFStringRef SornGUIDKey() { return CFSTR("SornGUID"); }
CFStringRef SornIndexKey() { return CFSTR("SornIndex"); }

const MIDIDeviceInfo* FindDeviceInfo(uint32_t productId)
{
    for (const MIDIDeviceInfo& info : sMIDIDeviceInfo)
        if (info.productKey == productId)
            return &info;
    return nullptr;
}

uint32_t ProductIdOf(uint64_t guid)
{
    return (uint32_t(guid) >> 22) & 0x3FF;
}

// Reads "SornGUID" into a buffer of `bufferSize` characters (the last forced to NUL) and parses
// it. False when the property is missing, cannot be converted or does not parse; `post` says
// whether those last two are posted as errors.
bool ReadSornGUID(MIDIObjectRef device, size_t bufferSize, bool post, uint64_t* guid)
{
    CFStringRef text = nullptr;
    if (MIDIObjectGetStringProperty(device, SornGUIDKey(), &text) != noErr || !text)
        return false;
    char buffer[64] = {};
    bufferSize = bufferSize < sizeof buffer ? bufferSize : sizeof buffer;
    Boolean converted = CFStringGetCString(text, buffer, CFIndex(bufferSize), kCFStringEncodingUTF8);
    CFRelease(text);
    buffer[bufferSize - 1] = '\0';
    if (!converted) {
        if (post)
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, device, 0, 0, 0);
        return false;
    }
    unsigned long long value = 0;
    int parsed = std::sscanf(buffer, "%llx", &value);
    if (parsed != 1) {
        if (post) {
            int64_t start = 0;
            std::memcpy(&start, buffer, sizeof start);
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, device, parsed, start, 0);
        }
        return false;
    }
    *guid = value;
    return true;
}

CFStringRef MakeString(const char* text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

// Adds entity `port` named for the product, with one source and one destination.
void AddPortEntity(MIDIDeviceRef device, uint32_t productId, uint32_t port)
{
    char name[128];
    SornMIDIDriver::GetMIDIDevicePortName(productId, port, name, sizeof name);
    CFStringRef entityName = MakeString(name);
    MIDIEntityRef entity = 0;
    OSStatus result = MIDIDeviceAddEntity(device, entityName, false, 1, 1, &entity);
    if (entityName)
        CFRelease(entityName);
    if (result != noErr)
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, device, port, result, 0);
}

} // namespace

void SornMIDIDriver::GetMIDIDevicePortName(uint32_t productId, uint32_t port, char* buffer, size_t)
{
    const char* format = kDefaultPortFormat;
    if (const MIDIDeviceInfo* info = FindDeviceInfo(productId))
        format = port < uint32_t(kMaxPorts) && info->portNames[port] ? info->portNames[port] : kEntryPortFormat;
    std::snprintf(buffer, 128, format, int(port + 1));
}

void SornMIDIDriver::RemoveOldMIDIDevices(MIDIDeviceListRef devices)
{
    ItemCount count = MIDIDeviceListGetNumberOfDevices(devices);
    for (ItemCount i = 0; i < count; ++i) {
        MIDIDeviceRef device = MIDIDeviceListGetDevice(devices, i);
        char name[64] = {};
        CFStringRef text = nullptr;
        if (MIDIObjectGetStringProperty(device, kMIDIPropertyName, &text) == noErr && text) {
            CFStringGetCString(text, name, sizeof name, kCFStringEncodingUTF8);
            CFRelease(text);
            name[sizeof name - 1] = '\0';
        }
        int64_t words[4] = {};
        std::memcpy(words, name, sizeof words);
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, words[0], words[1], words[2], words[3]);
        SInt32 version = 0;
        if (MIDIObjectGetIntegerProperty(device, SornVersionKey(), &version) != noErr) {
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, words[0], words[1], words[2], words[3]);
            MIDISetupRemoveDevice(device);
        }
    }
}

bool SornMIDIDriver::CheckForAddedDevices()
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, 0, 0, 0, 0);
    ioctl::DEVICE_MIDI_INFO info;
    if (!GetMIDIInfo(&info)) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        return false;
    }
    return PublishMixers(info);
}

bool SornMIDIDriver::PublishMixers(const ioctl::DEVICE_MIDI_INFO& info)
{
    bool complete = true;
    MIDIDeviceListRef snapshot = MIDIGetDriverDeviceList(Self());
    const ItemCount snapshotCount = MIDIDeviceListGetNumberOfDevices(snapshot);

    // Built here, published whole at the end.
    MIDIDeviceRef devices[kMaxDevices] = {};
    Route routes[kMaxDevices];
    MIDIEndpointRef sources[kMaxDevices][kMaxPorts] = {};

    for (uint32_t p = 0; p < info.count && p < uint32_t(kMaxDevices); ++p) {
        const uint64_t guid = info.devices[p].guid64;
        const uint32_t productId = ProductIdOf(guid);

        // The instance number: one above the highest "SornIndex" among the devices of this
        // product in the snapshot.
        SInt32 instance = 0;
        for (ItemCount i = 0; i < snapshotCount; ++i) {
            MIDIDeviceRef candidate = MIDIDeviceListGetDevice(snapshot, i);
            uint64_t candidateGUID = 0;
            SInt32 index = 0;
            if (ReadSornGUID(candidate, 32, false, &candidateGUID) && ProductIdOf(candidateGUID) == productId
                && MIDIObjectGetIntegerProperty(candidate, SornIndexKey(), &index) == noErr && index + 1 > instance)
                instance = index + 1;
        }

        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, guid, 0, 0, 0);
        MIDIDeviceRef device = 0;
        for (ItemCount i = 0; i < snapshotCount && !device; ++i) {
            MIDIDeviceRef candidate = MIDIDeviceListGetDevice(snapshot, i);
            uint64_t candidateGUID = 0;
            if (ReadSornGUID(candidate, 64, true, &candidateGUID) && candidateGUID == guid)
                device = candidate;
        }

        // One entity per port, however many the mixer has; only the first 16 have rings in the
        // block, so only they are routed and cached (below).
        const uint32_t toPorts = info.midi_to_device[p];
        const uint32_t fromPorts = info.midi_from_device[p];
        const uint32_t ports = toPorts > fromPorts ? toPorts : fromPorts;
        if (ports == 0)
            complete = false;

        if (device) {
            ItemCount entities = MIDIDeviceGetNumberOfEntities(device);
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, guid, entities, 0, 0);
            // The kernel lists a mixer from its arrival on, but reads its streams, and with them
            // its port counts, only in its first streaming restart after that (and not at all
            // while it does not stream with the mixer): a host just started or restarted shows
            // its mixers with no ports for a moment. No ports is "not known yet", not a shrink:
            // the entities stay, and with them the references clients hold. A known count that
            // is smaller removes the surplus.
            while (ports > 0 && entities > ports) {
                --entities;
                SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, guid, entities, 0, 0);
                MIDIDeviceRemoveEntity(device, MIDIDeviceGetEntity(device, entities));
            }
            for (uint32_t k = uint32_t(entities); k < ports; ++k) {
                SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, guid, k, 0, 0);
                AddPortEntity(device, productId, k);
            }
            SInt32 advance = 0;
            if (MIDIObjectGetIntegerProperty(device, kMIDIPropertyAdvanceScheduleTimeMuSec, &advance) != noErr
                || advance != kScheduleAdvanceMicroseconds) {
                SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, guid, advance, 0, 0);
                MIDIObjectSetIntegerProperty(device, kMIDIPropertyAdvanceScheduleTimeMuSec, kScheduleAdvanceMicroseconds);
            }
        } else {
            const MIDIDeviceInfo* entry = FindDeviceInfo(productId);
            const char* baseName = entry ? entry->name : kDefaultDeviceName;
            char name[64];
            if (instance == 0)
                std::snprintf(name, sizeof name, "%s", baseName);
            else
                std::snprintf(name, sizeof name, "%s %d", baseName, int(instance + 1));
            char manufacturer[64];
            std::snprintf(manufacturer, sizeof manufacturer, "%s",
                entry && entry->manufacturer ? entry->manufacturer : kDefaultManufacturer);
            char model[64];
            std::snprintf(model, sizeof model, "%s", baseName);

            if (ports == 0) {
                // Listed before the kernel knows its streams: no device yet.
                SORN_MIDI_STD(kPWBCatMIDI | kPWBCatWarning, kSornMIDIDriverFile, p, guid, 0, 0);
                continue;
            }
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, guid, instance, 0, 0);
            CFStringRef nameText = MakeString(name);
            CFStringRef manufacturerText = MakeString(manufacturer);
            CFStringRef modelText = MakeString(model);
            OSStatus result = MIDIDeviceCreate(Self(), nameText, manufacturerText, modelText, &device);
            for (CFStringRef text : { nameText, manufacturerText, modelText })
                if (text)
                    CFRelease(text);
            if (result != noErr || !device) {
                SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, guid, result, 0, 0);
                continue;
            }
            char guidText[32];
            std::snprintf(guidText, sizeof guidText, "%016llx", static_cast<unsigned long long>(guid));
            CFStringRef guidString = MakeString(guidText);
            MIDIObjectSetIntegerProperty(device, SornVersionKey(), 1);
            MIDIObjectSetStringProperty(device, SornGUIDKey(), guidString);
            if (guidString)
                CFRelease(guidString);
            MIDIObjectSetIntegerProperty(device, SornIndexKey(), instance);
            MIDIObjectSetIntegerProperty(device, kMIDIPropertyAdvanceScheduleTimeMuSec, kScheduleAdvanceMicroseconds);
            for (uint32_t k = 0; k < ports; ++k)
                AddPortEntity(device, productId, k);
            MIDISetupAddDevice(device);
        }

        devices[p] = device;
        routes[p] = Route { guid, info.devices[p].idx, fromPorts < uint32_t(kMaxPorts) ? fromPorts : kMaxPorts, true };
        const ItemCount entities = MIDIDeviceGetNumberOfEntities(device);
        for (ItemCount k = 0; k < entities; ++k) {
            if (k >= ItemCount(kMaxPorts)) {
                SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, kMaxPorts, entities, 0, 0);
                break;
            }
            MIDIEntityRef entity = MIDIDeviceGetEntity(device, k);
            // (device, port): valid whatever list position the mixer takes later.
            if (MIDIEndpointRef destination = MIDIEntityGetDestination(entity, 0))
                MIDIEndpointSetRefCons(destination, reinterpret_cast<void*>(uintptr_t(device)),
                    reinterpret_cast<void*>(uintptr_t(k)));
            sources[p][k] = MIDIEntityGetSource(entity, 0);
        }
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, p, device, 0, 0);
        if (OSStatus result = MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0); result != noErr)
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, device, result, 0, 0);
    }
    MIDIDeviceListDispose(snapshot);

    // Publish. Parsers and enabled flags follow their source endpoint to its new cell, so input
    // keeps flowing to the source CoreMIDI enabled, whatever position its mixer now has.
    std::unique_ptr<SornMIDIInputParser> parsers[kMaxDevices][kMaxPorts];
    bool enabled[kMaxDevices][kMaxPorts] = {};
    std::scoped_lock lock(m_outputLock, m_inputLock);
    for (int d = 0; d < kMaxDevices; ++d) {
        for (int k = 0; k < kMaxPorts; ++k) {
            if (!sources[d][k])
                continue;
            for (int od = 0; od < kMaxDevices; ++od) {
                for (int ok = 0; ok < kMaxPorts; ++ok) {
                    if (m_sourceCache[od][ok] != sources[d][k])
                        continue;
                    parsers[d][k] = std::move(m_parserCache[od][ok]);
                    enabled[d][k] = m_enabled[od][ok];
                    if (parsers[d][k])
                        parsers[d][k]->MoveTo(d, k);
                    // A mixer in another slot reads other rings: start them from now.
                    DEVICE_MIDI_BUFFER* ring = nullptr;
                    if (enabled[d][k] && (!m_routes[od].online || m_routes[od].slot != routes[d].slot)
                        && (ring = Ring(kMIDIDeviceToHost, routes[d].slot, k)))
                        midi_ring_discard(*ring);
                }
            }
        }
    }
    for (int d = 0; d < kMaxDevices; ++d) {
        m_deviceCache[d] = devices[d];
        m_routes[d] = routes[d];
        for (int k = 0; k < kMaxPorts; ++k) {
            m_sourceCache[d][k] = sources[d][k];
            m_parserCache[d][k] = std::move(parsers[d][k]);
            m_enabled[d][k] = enabled[d][k];
        }
    }
    m_midiInfo = info;
    return complete;
}

void SornMIDIDriver::CheckForRemovedDevices()
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, 0, 0, 0, 0);
    ioctl::DEVICE_MIDI_INFO info;
    if (!GetMIDIInfo(&info)) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        // The kernel host itself is gone, and every mixer with it; otherwise nothing is known.
        if (!m_connectionLost)
            return;
        info = {};
    }
    auto listed = [&info](uint64_t guid) {
        for (uint32_t p = 0; p < info.count; ++p)
            if (info.devices[p].guid64 == guid)
                return true;
        return false;
    };
    MIDIDeviceListRef devices = MIDIGetDriverDeviceList(Self());
    const ItemCount count = MIDIDeviceListGetNumberOfDevices(devices);
    for (ItemCount i = 0; i < count; ++i) {
        MIDIDeviceRef device = MIDIDeviceListGetDevice(devices, i);
        uint64_t guid = 0;
        if (!ReadSornGUID(device, 32, false, &guid) || listed(guid))
            continue;
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, i, 0, 0, 0);
        if (OSStatus result = MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 1); result != noErr)
            SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, device, result, 0, 0);
    }
    MIDIDeviceListDispose(devices);

    // The caches stay as they are until the next added-devices pass, but nothing more goes to or
    // comes from a mixer that is gone: its slot may soon hold another mixer.
    std::scoped_lock lock(m_outputLock, m_inputLock);
    for (Route& route : m_routes)
        if (route.online && !listed(route.guid))
            route.online = false;
    m_midiInfo = info;
}

SornMIDIMixerState SornMIDIDriver::MixerState(uint64_t guid)
{
    SornMIDIMixerState state;
    std::lock_guard<std::mutex> lock(m_inputLock);
    for (uint32_t p = 0; p < m_midiInfo.count && p < uint32_t(kMaxDevices); ++p) {
        if (m_midiInfo.devices[p].guid64 != guid)
            continue;
        state.listed = true;
        state.ports = m_midiInfo.midi_to_device[p] > m_midiInfo.midi_from_device[p] ? m_midiInfo.midi_to_device[p]
                                                                                    : m_midiInfo.midi_from_device[p];
    }
    for (const Route& route : m_routes)
        if (route.online && route.guid == guid)
            state.online = true;
    return state;
}

bool SornMIDIDriver::StreamsReady()
{
    if (!m_connection)
        return false;
    // Mapped only for the moment: the word is read while a new mixer is followed, a few times
    // per arrival.
    mach_vm_address_t address = 0;
    mach_vm_size_t size = sizeof(uint32_t);
    if (IOConnectMapMemory64(m_connection, kMemoryTypeInterfaceReady, mach_task_self(), &address, &size,
            kIOMapAnywhere | kIOMapReadOnly)
        != kIOReturnSuccess)
        return false;
    bool ready = false;
    if (size >= sizeof(uint32_t))
        ready = __atomic_load_n(reinterpret_cast<const uint32_t*>(uintptr_t(address)), __ATOMIC_ACQUIRE) == 1;
    IOConnectUnmapMemory64(m_connection, kMemoryTypeInterfaceReady, mach_task_self(), address);
    return ready;
}
