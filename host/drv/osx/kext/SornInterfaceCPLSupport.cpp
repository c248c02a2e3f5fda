// ZelkFireWire: the bus configuration operations behind the user client's selectors (reading the
// configuration and tables, changing rate, sync source, master and operation mode, naming and
// disabling devices, live clock registers, error counters, latencies, the settings flag and the
// restore operation of the settings daemon), and the memory the driver lends to its clients.
//
// Context: every operation runs on the driver object's work loop. A change never acts at once:
// it clears the interface-ready word, sends its events and requests one debounced restart, which
// adopts the requested values.

#include "SornInterfaceDevice.h"

#include <IOKit/IOLib.h>
#include <libkern/c++/OSString.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"
#include "Sorn1394AudioEngine.h"
#include "Sorn1394AudioUserClient.h"
#include "SornUtils.h"

namespace {

constexpr uint32_t kFile = kPWBFileSornInterfaceCPLSupport;
constexpr const char* kVendorVersionProperty = "KRELVendorVersionString";
constexpr const char* kNoVendorVersion = "None Specified";

using krel::sorn::kKREL_SORN_DEVICES;
namespace ioctl = krel::sorn::ioctl;

// At most size - 1 characters of `source` (which need not be terminated within `size`), then
// NUL; the rest of `dest` is zeroed.
void CopyBounded(char* dest, size_t size, const char* source, size_t sourceSize)
{
    size_t n = strnlen(source, sourceSize < size - 1 ? sourceSize : size - 1);
    std::memset(dest, 0, size);
    std::memcpy(dest, source, n);
}

bool MaskHas(uint32_t mask, uint32_t bit)
{
    return bit < 32 && (mask & (1u << bit)) != 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared memory (initHardware and free)

// The class that lends this memory to clients is created by name (the personality's
// "IOUserClientClass"); this reference links it into every program that links the driver.
static const OSMetaClass* volatile sUserClientClass = nullptr;

bool ZelkFireWire::AllocateSharedMemory()
{
    sUserClientClass = ZelkFireWireUserClient::metaClass;
    void* block = IOMallocPageable(sizeof(krel::sorn::MIDI_BUFFER_BLOCK), alignof(krel::sorn::MIDI_BUFFER_BLOCK));
    void* word = IOMallocPageable(sizeof(std::atomic<uint32_t>), alignof(std::atomic<uint32_t>));
    if (!block || !word) {
        if (block)
            IOFreePageable(block, sizeof(krel::sorn::MIDI_BUFFER_BLOCK));
        if (word)
            IOFreePageable(word, sizeof(std::atomic<uint32_t>));
        return false;
    }
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "the word is shared with other processes");
    m_midiBuffers = new (block) krel::sorn::MIDI_BUFFER_BLOCK; // zero pages
    m_interfaceReady = new (word) std::atomic<uint32_t>(0);
    return true;
}

void ZelkFireWire::FreeSharedMemory()
{
    if (m_midiBuffers) {
        IOFreePageable(m_midiBuffers, sizeof(krel::sorn::MIDI_BUFFER_BLOCK));
        m_midiBuffers = nullptr;
    }
    if (m_interfaceReady) {
        IOFreePageable(m_interfaceReady, sizeof(std::atomic<uint32_t>));
        m_interfaceReady = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Streaming state the operations report.

bool ZelkFireWire::TransmitStreamReceivedInLock(uint32_t slot, uint32_t txStream) const
{
    // Locked: a receive stream carries the device's transmit stream, a receive callback ran
    // within the last 15 timer ticks (the timer ages the count, the callback clears it), and its
    // last packet was valid.
    constexpr uint32_t kMaxLockedCallbackAge = 14;
    for (uint32_t i = 0; i < m_streams.receiveCount && i < kSornMaxStreams; ++i) {
        const _SORN_STREAM_STRUCT& stream = m_streams.receive[i];
        if (stream.slot != slot || stream.entry != txStream)
            continue;
        if (SornAtomicLoad(stream.callbackAge) <= kMaxLockedCallbackAge && SornAtomicLoad(stream.validPacket) != 0)
            return true;
    }
    return false;
}

void ZelkFireWire::UpdateEngineReportedLatency()
{
    if (auto* engine = OSDynamicCast(ZelkFireWireAudioEngine, m_engine))
        engine->UpdateReportedLatency();
}

// ---------------------------------------------------------------------------------------------
// Changes

void ZelkFireWire::RequestChange(std::initializer_list<krel::sorn::BUS_NOTIFICATION> events, bool wakeDaemon)
{
    m_interfaceReady->store(0);
    for (krel::sorn::BUS_NOTIFICATION event : events)
        NotifyClientsOfEvent(event);
    RequestStreamingRestart(wakeDaemon);
}

IOReturn ZelkFireWire::SetNewSamplingRate(uint32_t clock)
{
    if (clock == m_requestedClock)
        return kIOReturnSuccess;
    if (!MaskHas(m_clockCapabilities, clock)) {
        PWB_STD_MSG(kPWBCatWarning, kFile, clock, m_clockCapabilities, 0, 0);
        return kIOReturnBadArgument;
    }
    m_requestedClock = clock;
    m_requestedSampleRate = krel::sorn::SampleIndexToSampleRate(clock);
    RequestChange({krel::sorn::kBusNotificationDeviceChanged, krel::sorn::kBusNotificationConfigChanged}, true);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::SetNewClockSyncSource(uint32_t sync)
{
    if (sync == m_requestedSync)
        return kIOReturnSuccess;
    if (!MaskHas(m_syncCapabilities, sync)) {
        PWB_STD_MSG(kPWBCatWarning, kFile, sync, m_syncCapabilities, 1, 0);
        return kIOReturnBadArgument;
    }
    m_requestedSync = sync;
    RequestChange({krel::sorn::kBusNotificationDeviceChanged, krel::sorn::kBusNotificationConfigChanged}, true);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::SetNewMaster(uint64_t guid)
{
    if (guid == m_requestedMasterGuid)
        return kIOReturnSuccess;
    // Whether a device has that GUID is the next restart's question: it elects the master.
    m_requestedMasterGuid = guid;
    RequestChange({krel::sorn::kBusNotificationConfigChanged}, true);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetOpMode(uint32_t* mode) const
{
    *mode = m_opMode;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::SetOpMode(uint32_t mode)
{
    if (mode == m_opMode)
        return kIOReturnSuccess;
    if (mode > ioctl::kOperationModeMax)
        return kIOReturnBadArgument;
    m_opMode = mode; // the driver follows at once, the devices at the restart
    RequestChange({krel::sorn::kBusNotificationConfigChanged}, true);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// Reading the configuration

IOReturn ZelkFireWire::GetConfigInfo(ioctl::BUS_CONFIG* config) const
{
    std::memset(config, 0, sizeof(*config));
    if (m_masterSlot < kKREL_SORN_DEVICES && m_devices[m_masterSlot].unit)
        config->master = m_devices[m_masterSlot].guid;
    config->sync = m_currentSync;
    config->clock = m_currentClock;
    config->clock_caps = m_clockCapabilities;
    config->sync_caps = m_syncCapabilities;
    static_assert(sizeof(config->sync_names) == sizeof(m_clockSourceNames));
    std::memcpy(config->sync_names, m_clockSourceNames, sizeof(config->sync_names));

    config->device_count = m_deviceCount;
    uint32_t listed = 0;
    for (uint32_t slot = 0; slot < kKREL_SORN_DEVICES; ++slot) {
        const SORN_DEVICE_STRUCT& record = m_devices[slot];
        if (!record.unit)
            continue;
        krel::sorn::DEVICE_INFO& info = config->devices[listed++];
        info.guid64 = record.guid;
        CopyBounded(info.nickname, sizeof(info.nickname), record.global.nickname, sizeof(record.global.nickname));
        info.state = record.state;
        info.idx = slot;
        for (uint32_t n = 0; n < record.tx_count && n < kSORN_MAX_TX_STREAMS; ++n)
            config->tx_channels += record.tx[n].audio_channels;
        for (uint32_t n = 0; n < record.rx_count && n < kSORN_MAX_RX_STREAMS; ++n)
            config->rx_channels += record.rx[n].audio_channels;
    }
    for (uint32_t i = listed; i < kKREL_SORN_DEVICES; ++i) {
        config->devices[i].guid64 = ~0ULL;
        config->devices[i].idx = ~0U;
    }
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetNicknameTable(ioctl::NICKNAME_TABLE* table) const
{
    static_assert(sizeof(table->entries) == sizeof(m_nicknames));
    std::memcpy(table->entries, m_nicknames, sizeof(table->entries));
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetDisabledDevicesTable(ioctl::DISABLED_DEVICES_TABLE* table) const
{
    static_assert(sizeof(table->guids) == sizeof(m_disabledDevices));
    std::memcpy(table->guids, m_disabledDevices, sizeof(table->guids));
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetAudioErrorCount(ioctl::BUS_ERROR* errors) const
{
    errors->callback_gaps = m_errorCounters[0];
    errors->tx_slips = m_errorCounters[1];
    errors->rx_dbc_errors = m_errorCounters[2];
    errors->reserved0 = m_errorCounters[3];
    errors->reserved1 = 0;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::ClearAudioErrorCount()
{
    std::memset(m_errorCounters, 0, sizeof(m_errorCounters));
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetBusControllerIdForDevice(uint32_t slot, uint64_t* guid) const
{
    if (slot >= kKREL_SORN_DEVICES)
        return kIOReturnBadArgument;
    if (!m_devices[slot].unit)
        return kIOReturnNoDevice;
    *guid = m_devices[slot].host_controller_guid;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::AddToReportedLatency(uint32_t inputExtra, uint32_t outputExtra)
{
    if (inputExtra == m_inputExtraLatency && outputExtra == m_outputExtraLatency)
        return kIOReturnSuccess;
    m_inputExtraLatency = inputExtra;
    m_outputExtraLatency = outputExtra;
    if (m_engine)
        UpdateEngineReportedLatency();
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetCurrentClockParam(uint32_t slot, ioctl::DEVICE_CLOCK* clock)
{
    if (slot >= kKREL_SORN_DEVICES || !m_devices[slot].unit)
        return kIOReturnSuccess; // nothing written
    SORN_DEVICE_STRUCT& record = m_devices[slot];
    struct Live {
        uint32_t offset;
        uint32_t* image;
    } const live[] = {{kSORN_GLOBAL_SAMPLE_RATE, &record.global.sample_rate},
                      {kSORN_GLOBAL_STATUS, &record.global.status},
                      {kSORN_GLOBAL_EXTENDED_STATUS, &record.global.extended_status}};
    for (const Live& r : live) {
        uint32_t addressLo = 0;
        uint32_t value = 0;
        if (RegisterRange(&record, kSORN_SECTION_GLOBAL_OFFSET, r.offset, 4, &addressLo)
            && record.unit->AsyncRead(4, &value, kSORN_REGISTER_BASE_HI, addressLo))
            *r.image = value;
        else
            PWB_STD_MSG(kPWBCatError, kFile, slot, r.offset, 0, 0); // the last value read stands
    }
    clock->sample_rate = record.global.sample_rate;
    clock->status = record.global.status;
    clock->extended_status = record.global.extended_status;
    clock->idx = slot;
    for (uint32_t k = 0; k < 2; ++k)
        clock->tx_locked[k] = TransmitStreamReceivedInLock(slot, k) ? 1 : 0;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetMIDIInfo(ioctl::DEVICE_MIDI_INFO* info) const
{
    std::memset(info, 0, sizeof(*info));
    GetDeviceInfo(&info->count, info->devices);
    // The counts the streams really carry: a stream takes at most 8 ports and a device at most 16
    // per direction (the rings the MIDI block has). Reporting what the device declares would
    // publish ports that no ring serves, and shift the numbers of the ports after them.
    auto carried = [](uint32_t count, const auto* entries, uint32_t limit) {
        uint32_t ports = 0;
        for (uint32_t n = 0; n < count && n < limit; ++n)
            ports += std::min(entries[n].midi_ports, kSornMaxStreamMIDIPorts);
        return std::min(ports, kSornMaxDeviceMIDIPorts);
    };
    for (uint32_t i = 0; i < info->count; ++i) {
        const SORN_DEVICE_STRUCT& record = m_devices[info->devices[i].idx];
        info->midi_to_device[i] = carried(record.rx_count, record.rx, kSORN_MAX_RX_STREAMS);
        info->midi_from_device[i] = carried(record.tx_count, record.tx, kSORN_MAX_TX_STREAMS);
    }
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::GetVendorVersionStr(ioctl::VENDOR_VERSION_STR* text) const
{
    OSObject* property = copyProperty(kVendorVersionProperty);
    OSString* string = OSDynamicCast(OSString, property);
    const char* source = string && string->getLength() > 0 ? string->getCStringNoCopy() : kNoVendorVersion;
    CopyBounded(text->text, sizeof(text->text), source, sizeof(text->text));
    OSSafeReleaseNULL(property);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// Names and device states

IOReturn ZelkFireWire::SetNickName(const ioctl::DEVICE_NICKNAME* request, ioctl::DEVICE_NICKNAME* reply)
{
    // The reply may be the request's own buffer: take what is needed first.
    const uint32_t slot = request->idx;
    char name[sizeof(request->nickname)];
    CopyBounded(name, sizeof(name), request->nickname, sizeof(request->nickname));
    // A free slot's GUID is 0, the nickname table's free marker: nothing to name.
    if (slot < kKREL_SORN_DEVICES && !m_devices[slot].unit)
        return kIOReturnNoDevice;

    if (slot < kKREL_SORN_DEVICES) {
        SORN_DEVICE_STRUCT& record = m_devices[slot];
        CopyBounded(record.global.nickname, sizeof(record.global.nickname), name, sizeof(name));
        AddToNicknameTable(record.guid, name);
    }
    std::memset(reply, 0, sizeof(*reply));
    GetDeviceInfo(&reply->count, reply->devices);

    NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceChanged);
    NotifyClientsOfEvent(krel::sorn::kBusNotificationConfigChanged);
    if (m_interfaceReady->load() == 1) {
        NotifyClientsOfEvent(krel::sorn::kBusNotificationInterfaceReady);
        NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceChanged);
    }
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::SetDeviceState(const ioctl::DEVICE_SET_STATE* request)
{
    const uint32_t slot = request->idx;
    if (slot >= kKREL_SORN_DEVICES)
        return kIOReturnBadArgument;
    // A free slot's GUID is 0, which every free entry of the table matches: no device, no change.
    if (!m_devices[slot].unit)
        return kIOReturnNoDevice;
    const uint64_t guid = m_devices[slot].guid;
    bool present = false;
    for (uint64_t entry : m_disabledDevices)
        present = present || entry == guid;

    bool changed = false;
    if (request->state == krel::sorn::kDeviceStateDisabled) {
        if (!present) {
            uint64_t* free = &m_disabledDevices[0]; // none free: the oldest place is reused
            for (uint64_t& entry : m_disabledDevices) {
                if (entry == 0) {
                    free = &entry;
                    break;
                }
            }
            changed = *free != guid;
            *free = guid;
        }
    } else if (present) {
        for (uint64_t& entry : m_disabledDevices) {
            if (entry == guid && entry != 0) {
                entry = 0;
                changed = true;
            }
        }
    }
    if (changed)
        RequestStreamingRestart(true);
    m_interfaceReady->store(0);
    NotifyClientsOfEvent(krel::sorn::kBusNotificationConfigChanged);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// The settings daemon's operations

IOReturn ZelkFireWire::GetAndClearDriverSettingsFlag(uint32_t* flag)
{
    *flag = m_settingsFlag.exchange(0);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::RestoreDriverSettings(const ioctl::DRIVER_RESTORE_SETTINGS* settings)
{
    if (settings->version != krel::sorn::kIoctlAPIVersion) {
        PWB_STD_MSG(kPWBCatError, kFile, settings->version, krel::sorn::kIoctlAPIVersion, 0, 0);
        return kIOReturnBadArgument;
    }
    bool adopted = false;
    if (settings->op_mode <= ioctl::kOperationModeMax && settings->op_mode != m_opMode) {
        m_opMode = settings->op_mode;
        adopted = true;
    }
    if (MaskHas(m_syncCapabilities, settings->sync) && settings->sync != m_requestedSync) {
        m_requestedSync = settings->sync;
        adopted = true;
    }
    if (MaskHas(m_clockCapabilities, settings->clock) && settings->clock != m_requestedClock) {
        m_requestedClock = settings->clock;
        m_requestedSampleRate = krel::sorn::SampleIndexToSampleRate(settings->clock);
        adopted = true;
    }
    if (settings->master != m_requestedMasterGuid) {
        m_requestedMasterGuid = settings->master;
        adopted = true;
    }

    // The table comes from user space: every name is cut to 63 characters and terminated.
    for (uint32_t i = 0; i < ioctl::kNicknameTableEntries; ++i) {
        const ioctl::NICKNAME_ENTRY& in = settings->nicknames.entries[i];
        m_nicknames[i].guid = in.guid;
        CopyBounded(m_nicknames[i].nickname, sizeof(m_nicknames[i].nickname), in.nickname, sizeof(in.nickname));
    }
    bool renamed = false;
    for (SORN_DEVICE_STRUCT& record : m_devices) {
        if (!record.unit)
            continue;
        char name[sizeof(record.global.nickname)];
        if (!FindNickname(record.guid, name, sizeof(name)))
            continue;
        if (strncmp(name, record.global.nickname, sizeof(record.global.nickname)) != 0) {
            CopyBounded(record.global.nickname, sizeof(record.global.nickname), name, sizeof(name));
            renamed = true;
        }
    }

    if (!adopted && !renamed) {
        PWB_STD_MSG(kPWBCatTrace, kFile, 0, 0, 0, 0);
        return kIOReturnSuccess;
    }
    m_interfaceReady->store(0);
    if (renamed)
        NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceChanged);
    NotifyClientsOfEvent(krel::sorn::kBusNotificationConfigChanged);
    RequestStreamingRestart(false);
    return kIOReturnSuccess;
}
