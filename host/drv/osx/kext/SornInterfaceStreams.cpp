// ZelkFireWire: the streaming restart, which brings the whole bus into one configuration, and
// the stream and engine hooks it calls. Runs on the work loop, called by the restart timer one
// quiet tick after streaming was stopped.

#include "SornInterfaceDevice.h"

#include <IOKit/IOLib.h>

#include <cstring>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"
#include "SornUtils.h"

namespace {

constexpr uint32_t kFile = kPWBFileSornInterfaceStreams;

constexpr uint32_t kAcceptWaitPolls = 200;  // 1 ms each
constexpr uint32_t kLockWaitPolls = 250;    // 4 ms each
constexpr uint32_t kLockWaitPollMs = 4;
constexpr uint32_t kMasterSyncMask = 0x10FF; // ARX sources are never offered for the master

bool IsNormal(const SORN_DEVICE_STRUCT& record)
{
    return record.unit && record.state == krel::sorn::kDeviceStateNormal;
}

} // namespace

bool ZelkFireWire::RestartStreaming()
{
    m_restartRunning = true;
    PWB_STD_MSG(kPWBCatTrace | kPWBCatStreaming, kFile, m_requestedSampleRate, m_requestedSync, m_opMode, 0);
    IOLog("ZelkFireWire::RestartStreaming (sr %d, clksrc %d, opmode %d)\n", static_cast<int>(m_requestedSampleRate),
          static_cast<int>(m_requestedSync), static_cast<int>(m_opMode));

    UpdateIsochBufferParams();
    m_currentSync = m_requestedSync;
    m_currentClock = m_requestedClock;
    m_currentSampleRate = m_requestedSampleRate;
    m_currentMasterGuid = m_requestedMasterGuid;

    if (!m_engine)
        createAudioEngine();
    ResetStreamRecords();

    // Refresh every device: node, generation, sections, state and, after a bus reset, ownership.
    uint32_t normal = 0;
    for (SORN_DEVICE_STRUCT& record : m_devices) {
        if (!record.unit)
            continue;
        PopulateGlobalDeviceStruct(&record);
        if (IsNormal(record))
            ++normal;
    }
    if (normal == 0) {
        PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, m_deviceCount, 0, 0, 0);
        NoteChange(); // retried two ticks later; the restart-running flag stays set until then
        return false;
    }

    SornOrderKey keys[krel::sorn::kKREL_SORN_DEVICES];
    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES; ++slot) {
        const SORN_DEVICE_STRUCT& record = m_devices[slot];
        keys[slot] = record.unit ? SornOrderKey{record.global.vendor_priority, record.guid} : SornOrderKey{0, ~0ULL};
    }
    SornSortDeviceOrder(keys, m_deviceOrder);

    // Master election: the chosen GUID if it is present and normal, else the first normal device.
    bool configChanged = false;
    bool waitForLock = false;
    uint32_t master = kNoSlot;
    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES && master == kNoSlot; ++slot)
        if (IsNormal(m_devices[slot]) && m_devices[slot].guid == m_currentMasterGuid)
            master = slot;
    if (master == kNoSlot) {
        for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES && master == kNoSlot; ++slot)
            if (IsNormal(m_devices[slot]))
                master = slot;
        m_requestedMasterGuid = m_currentMasterGuid = m_devices[master].guid;
        m_requestedSync = m_currentSync = krel::sorn::kSyncInternal;
        configChanged = true;
    }
    m_masterSlot = master;
    SORN_DEVICE_STRUCT& masterRecord = m_devices[master];
    m_masterHostControllerGuid = masterRecord.host_controller_guid;

    // Devices on another host controller cannot share the master's clock.
    for (SORN_DEVICE_STRUCT& record : m_devices) {
        if (IsNormal(record) && record.host_controller_guid != m_masterHostControllerGuid) {
            record.state = krel::sorn::kDeviceStateError;
            RelinquishOwnership(&record);
        }
    }

    m_clockCapabilities = masterRecord.global.clock_capabilities & 0x7F;
    m_syncCapabilities = (masterRecord.global.clock_capabilities >> 16) & kMasterSyncMask;

    if (!(m_clockCapabilities & (1u << m_currentClock))) {
        uint32_t fallback = krel::sorn::kClock44k1;
        bool found = false;
        for (uint32_t index = krel::sorn::kClock44k1; index <= krel::sorn::kClock192k && !found; ++index) {
            if (m_clockCapabilities & (1u << index)) {
                fallback = index;
                found = true;
            }
        }
        PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, m_currentClock, fallback, m_clockCapabilities, 0);
        m_requestedClock = m_currentClock = fallback;
        m_requestedSampleRate = m_currentSampleRate = krel::sorn::SampleIndexToSampleRate(fallback);
        configChanged = true;
        waitForLock = waitForLock || found;
    }
    if (m_requestedSync >= 32 || !(m_syncCapabilities & (1u << m_requestedSync))) {
        uint32_t fallback = krel::sorn::kSyncInternal;
        bool found = false;
        for (int32_t source = krel::sorn::kSyncInternal; source >= 0 && !found; --source) {
            if (m_syncCapabilities & (1u << source)) {
                fallback = static_cast<uint32_t>(source);
                found = true;
            }
        }
        PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, m_requestedSync, fallback, m_syncCapabilities, 1);
        m_requestedSync = m_currentSync = fallback;
        configChanged = true;
        waitForLock = waitForLock || found;
    }

    SornParseClockSourceNames(masterRecord.global.clock_source_names, m_clockSourceNames);

    // Clock select on every normal device: the master on the chosen source, the others on their
    // first isochronous receive stream. Each device confirms with a clock-accepted notification.
    gNATWFZelkFireWire = 0;
    for (const SORN_DEVICE_STRUCT& record : m_devices)
        if (IsNormal(record))
            gNATWFZelkFireWire.fetch_add(1);
    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES; ++slot) {
        SORN_DEVICE_STRUCT& record = m_devices[slot];
        if (!IsNormal(record))
            continue;
        const uint32_t value = SornClockSelect(m_currentClock, slot == master ? m_currentSync : krel::sorn::kSyncArx1);
        if (slot == master && value != record.global.clock_select) {
            gMLNRZelkFireWire = 0;
            waitForLock = true;
        }
        record.global.clock_select = value;
        uint32_t addressLo = 0;
        if (!RegisterRange(&record, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_CLOCK_SELECT, 4, &addressLo)
            || !record.unit->AsyncWrite(4, &value, kSORN_REGISTER_BASE_HI, addressLo)) {
            PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, slot, value, 0, 0);
            NoteChange();
            return false;
        }
    }

    uint32_t waited = 0;
    while (gNATWFZelkFireWire.load() != 0 && waited < kAcceptWaitPolls) {
        IOSleep(1);
        ++waited;
    }
    if (gNATWFZelkFireWire.load() == 0)
        PWB_STD_MSG(kPWBCatTrace | kPWBCatStreaming, kFile, waited, 0, 0, 0);
    else
        PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, gNATWFZelkFireWire.load(), 0, 0, 0);

    for (SORN_DEVICE_STRUCT& record : m_devices)
        if (IsNormal(record))
            PopulateDeviceStruct(&record);

    m_masterInputLatency = masterRecord.global.vendor_input_latency;
    m_masterOutputLatency = masterRecord.global.vendor_output_latency;

    if (waitForLock) {
        int32_t seen = 0;
        bool locked = false;
        for (uint32_t poll = 0; poll < kLockWaitPolls && !locked; ++poll) {
            const int32_t now = gMLNRZelkFireWire.load();
            if (now != seen) {
                seen = now;
                uint32_t addressLo = 0;
                uint32_t status = 0;
                if (RegisterRange(&masterRecord, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_STATUS, 4, &addressLo)
                    && masterRecord.unit->AsyncRead(4, &status, kSORN_REGISTER_BASE_HI, addressLo))
                    locked = (status & kSORN_STATUS_LOCKED) != 0;
                else
                    PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, master, 0, 0, 0);
            }
            if (!locked)
                IOSleep(kLockWaitPollMs);
        }
        if (!locked)
            PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, master, 1, 0, 0);
    }

    AllocateStreams();
    StartStreams();

    if (m_arrivals != 0) {
        m_arrivals = 0;
        NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceArrival);
    }
    if (configChanged)
        NotifyClientsOfEvent(krel::sorn::kBusNotificationConfigChanged);
    m_restartRunning = false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Stream and engine hooks. Streaming itself is not built yet: each hook below does only what is
// safe without streams, and the stream set-up and Core Audio engine are added here.

void ZelkFireWire::ResetStreamRecords()
{
    // Streaming is added here: the send and receive stream records are cleared with the counts.
    m_sendStreamCount = 0;
    m_receiveStreamCount = 0;
}

void ZelkFireWire::UpdateIsochBufferParams()
{
    // Streaming is added here: the ring geometry follows the requested rate and operation mode.
}

void ZelkFireWire::StopStreaming(bool writeRegisters)
{
    // Streaming is added here: stop every channel, wait for the callbacks, clear the enables.
    (void)writeRegisters;
    gSAZelkFireWire = 0;
}

bool ZelkFireWire::AllocateStreams()
{
    // Streaming is added here: one send stream per device RX entry, one receive per TX entry.
    return true;
}

bool ZelkFireWire::StartStreams()
{
    // Streaming is added here: start the channels, enable the devices, set gSAZelkFireWire.
    return true;
}

void ZelkFireWire::RealignOutputPhase()
{
    // Streaming is added here: every send stream realigns its output phase to the master.
}

void ZelkFireWire::AgeReceiveStreams()
{
    // Streaming is added here: the callback age of every receive stream grows by one.
}

bool ZelkFireWire::createAudioEngine()
{
    // The Core Audio engine is added here; until then the driver runs without one.
    return false;
}
