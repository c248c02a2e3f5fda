// ZelkFireWire: the streaming restart, which brings the whole bus into one configuration, and
// the stream and engine hooks it calls. Runs on the work loop, called by the restart timer one
// quiet tick after streaming was stopped.

#include "SornInterfaceDevice.h"

#include <IOKit/IOLib.h>

#include <IOKit/firewire/IOFireWireBus.h>
#include <IOKit/firewire/IOFireWireUnit.h>

#include <climits>
#include <cstring>
#include <new>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"
#include "Sorn1394AudioEngine.h"
#include "SornIsochPort.h"
#include "SornStreamMemory.h"
#include "SornUtils.h"

namespace {

constexpr uint32_t kFile = kPWBFileSornInterfaceStreams;

// The accept wait polls once per millisecond, so 200 polls bound it at about 200 ms; the lock wait
// polls every 4 ms, so 250 polls bound it at about one second.
constexpr uint32_t kAcceptWaitPolls = 200;  // 1 ms each
constexpr uint32_t kLockWaitPolls = 250;    // 4 ms each
constexpr uint32_t kLockWaitPollMs = 4;
// Applied to the upper half of the master's clock_capabilities, this keeps bits 0–7 and bit 12 and
// drops bits 8–11.
constexpr uint32_t kMasterSyncMask = 0x10FF; // ARX sources are never offered for the master

// A device takes part in a restart only if its slot has a unit and its state is normal; slots
// marked error below drop out of every later loop.
bool IsNormal(const SORN_DEVICE_STRUCT& record)
{
    return record.unit && record.state == krel::sorn::kDeviceStateNormal;
}

} // namespace

bool ZelkFireWire::RestartStreaming()
{
    // Set before anything else. Only the success path at the end clears it, so every early return
    // leaves it set until a later restart succeeds.
    m_restartRunning = true;
    PWB_STD_MSG(kPWBCatTrace | kPWBCatStreaming, kFile, m_requestedSampleRate, m_requestedSync, m_opMode, 0);
    IOLog("ZelkFireWire::RestartStreaming (sr %d, clksrc %d, opmode %d)\n", static_cast<int>(m_requestedSampleRate),
          static_cast<int>(m_requestedSync), static_cast<int>(m_opMode));

    // Ring geometry is computed from the requested rate and op mode before those values are copied
    // to the current ones. The clock fallback further down does not recompute it.
    UpdateIsochBufferParams();
    m_currentSync = m_requestedSync;
    m_currentClock = m_requestedClock;
    m_currentSampleRate = m_requestedSampleRate;
    m_currentMasterGuid = m_requestedMasterGuid;

    // If no engine can be created, m_engine stays null and the engine-stream hooks at the end do
    // nothing.
    if (!m_engine)
        createAudioEngine();
    ResetStreamRecords();

    // Refresh every device: node, generation, sections, state and, after a bus reset, ownership.
    uint32_t normal = 0;
    for (SORN_DEVICE_STRUCT& record : m_devices) {
        if (!record.unit)
            continue;
        // Only occupied slots are refreshed. The normal count decides whether there is anything to
        // stream at all.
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
        // Empty slots still get a key, with priority 0 and an all-ones GUID, so the sort always
        // sees the full table. AllocateStreams skips them again by their missing unit.
        keys[slot] = record.unit ? SornOrderKey{record.global.vendor_priority, record.guid} : SornOrderKey{0, ~0ULL};
    }
    SornSortDeviceOrder(keys, m_deviceOrder);

    // Master election: the chosen GUID if it is present and normal, else the first normal device.
    bool configChanged = false;
    bool waitForLock = false;
    uint32_t master = kNoSlot;
    // The loop stops at the first match, so if the same GUID showed up in two slots, the lower
    // slot would win.
    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES && master == kNoSlot; ++slot)
        if (IsNormal(m_devices[slot]) && m_devices[slot].guid == m_currentMasterGuid)
            master = slot;
    if (master == kNoSlot) {
        // At least one normal device was counted above and no state has changed since, so this
        // loop always finds a slot. The lowest-numbered normal slot becomes master.
        for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES && master == kNoSlot; ++slot)
            if (IsNormal(m_devices[slot]))
                master = slot;
        m_requestedMasterGuid = m_currentMasterGuid = m_devices[master].guid;
        // A newly elected master starts on its internal sync. The change is reported to clients
        // through the config-changed notification at the end.
        m_requestedSync = m_currentSync = krel::sorn::kSyncInternal;
        configChanged = true;
    }
    m_masterSlot = master;
    SORN_DEVICE_STRUCT& masterRecord = m_devices[master];
    m_masterHostControllerGuid = masterRecord.host_controller_guid;

    // Devices on another host controller cannot share the master's clock.
    for (SORN_DEVICE_STRUCT& record : m_devices) {
        // The master has the master host controller GUID by definition, so it is never demoted
        // here. Demoted devices fail IsNormal from now on and are skipped by clock select, stream
        // set-up and enable.
        if (IsNormal(record) && record.host_controller_guid != m_masterHostControllerGuid) {
            record.state = krel::sorn::kDeviceStateError;
            RelinquishOwnership(&record);
        }
    }

    // The low 7 bits give the supported clock indices. The upper 16 bits, masked, give the sync
    // sources the master may be set to.
    m_clockCapabilities = masterRecord.global.clock_capabilities & 0x7F;
    m_syncCapabilities = (masterRecord.global.clock_capabilities >> 16) & kMasterSyncMask;

    // Picks the lowest supported index from kClock44k1 up to kClock192k. For example, if only the
    // bits for the 48k and 96k indices are set, the 48k one wins. If no bit is set, found stays
    // false, the rate falls back to 44.1k anyway, and no lock wait is requested for it.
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
    // The >= 32 test keeps the shift within a 32-bit mask. The fallback search runs downward from
    // kSyncInternal, so it takes the highest-numbered supported source at or below internal. For
    // example, with only bits 0 and 3 set and internal above 3, source 3 is chosen.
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

    // Names are parsed from the master only, because its sources are the only ones clients can
    // select.
    SornParseClockSourceNames(masterRecord.global.clock_source_names, m_clockSourceNames);

    // Clock select on every normal device: the master on the chosen source, the others on their
    // first isochronous receive stream. Each device confirms with a clock-accepted notification.
    gNATWFZelkFireWire = 0;
    // The counter is set to the number of normal devices before any write goes out. That way a
    // notification arriving while later devices are still being written is already counted.
    for (const SORN_DEVICE_STRUCT& record : m_devices)
        if (IsNormal(record))
            gNATWFZelkFireWire.fetch_add(1);
    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES; ++slot) {
        SORN_DEVICE_STRUCT& record = m_devices[slot];
        if (!IsNormal(record))
            continue;
        // Only the master runs on the chosen sync source. Every other device is told to follow its
        // first isochronous receive stream at the same clock index.
        const uint32_t value = SornClockSelect(m_currentClock, slot == master ? m_currentSync : krel::sorn::kSyncArx1);
        // A lock wait is forced only when the master's clock select actually changes. The counter
        // is zeroed first so that the wait below sees a fresh change.
        if (slot == master && value != record.global.clock_select) {
            gMLNRZelkFireWire = 0;
            waitForLock = true;
        }
        record.global.clock_select = value;
        uint32_t addressLo = 0;
        // The cached clock_select is updated before the write. A failed range lookup or write
        // abandons the restart before any stream exists, schedules a retry through NoteChange, and
        // leaves the restart flag set.
        if (!RegisterRange(&record, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_CLOCK_SELECT, 4, &addressLo)
            || !record.unit->AsyncWrite(4, &value, kSORN_REGISTER_BASE_HI, addressLo)) {
            PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, slot, value, 0, 0);
            NoteChange();
            return false;
        }
    }

    uint32_t waited = 0;
    // A timeout is not fatal: the restart goes on with a warning that records how many devices did
    // not answer.
    while (gNATWFZelkFireWire.load() != 0 && waited < kAcceptWaitPolls) {
        IOSleep(1);
        ++waited;
    }
    if (gNATWFZelkFireWire.load() == 0)
        PWB_STD_MSG(kPWBCatTrace | kPWBCatStreaming, kFile, waited, 0, 0, 0);
    else
        PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, gNATWFZelkFireWire.load(), 0, 0, 0);

    // Device structures are read again after the clock change, so stream allocation below works
    // from values read under the new clock.
    for (SORN_DEVICE_STRUCT& record : m_devices)
        if (IsNormal(record))
            PopulateDeviceStruct(&record);

    m_masterInputLatency = masterRecord.global.vendor_input_latency;
    m_masterOutputLatency = masterRecord.global.vendor_output_latency;

    // The master's status register is read only when the counter differs from the last value seen,
    // which starts at 0. Between reads the loop sleeps 4 ms, so an unlocked master ends the wait
    // after about one second with a warning, and streaming starts anyway.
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

    // The order matters: streams are built, then primed and started, and only then are the
    // engine's streams created over them.
    AllocateStreams();
    StartStreams();
    CreateEngineStreams();

    // Arrivals noted while the restart was pending are reported once, after the new streams exist.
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
// Stream set-up (work loop)

namespace {

// Returns null if the slot has no unit or its unit has no FireWire unit behind it. BuildStream
// treats a null bus as an allocation failure.
IOFireWireBus* BusOf(const SORN_DEVICE_STRUCT& record)
{
    IOFireWireUnit* unit = record.unit ? record.unit->GetFireWireUnit() : nullptr;
    return unit ? unit->getBus() : nullptr;
}

uint64_t UptimeNs()
{
    uint64_t now = 0;
    clock_get_uptime(&now);
    return now; // 1 absolute-time unit = 1 ns
}

} // namespace

// Clears the records and both stream counts, so loops over the counts see no streams until
// AllocateStreams runs.
void ZelkFireWire::ResetStreamRecords()
{
    m_streams.ResetRecords();
    m_sendStreamCount = 0;
    m_receiveStreamCount = 0;
}

void ZelkFireWire::UpdateIsochBufferParams()
{
    m_streams.requestedGeometry = SornComputeRingGeometry(m_requestedSampleRate, m_opMode);
    // The current geometry is always reset to the requested one here; nothing in this file changes
    // it otherwise.
    m_streams.geometry = m_streams.requestedGeometry;
}

bool ZelkFireWire::StreamRegistersWritable(uint32_t slot) const
{
    // False during a stop that was asked not to touch registers, for slots outside the table, and
    // for devices marked removed.
    return m_writeStreamRegisters && slot < krel::sorn::kKREL_SORN_DEVICES && !m_removed[slot];
}

void ZelkFireWire::ReportChannelAndSpeedToHardware(_SORN_STREAM_STRUCT* stream, IOFWSpeed speed, UInt32 channel)
{
    // Reports and returns without writing if there is no stream, the slot is out of range, or the
    // slot has lost its unit.
    if (!stream || stream->slot >= krel::sorn::kKREL_SORN_DEVICES || !m_devices[stream->slot].unit) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream ? stream->slot : kNoSlot, channel, 0, 0);
        return;
    }
    SORN_DEVICE_STRUCT& record = m_devices[stream->slot];
    // Directions are named from the host's side: a host send stream feeds a device rx entry, and a
    // host receive stream reads a device tx entry. The cached channel is updated even if the
    // register writes below fail.
    const bool send = stream->direction == kSornStreamSend;
    const uint32_t n = stream->entry;
    if (send && n < kSORN_MAX_RX_STREAMS)
        record.rx[n].isochronous = channel;
    else if (!send && n < kSORN_MAX_TX_STREAMS)
        record.tx[n].isochronous = channel;

    const uint32_t section = send ? uint32_t(kSORN_SECTION_RX_OFFSET) : uint32_t(kSORN_SECTION_TX_OFFSET);
    uint32_t addressLo = 0;
    uint32_t entrySize = 0;
    // The first quadlet of the section gives the entry size in quadlets. Entry n therefore starts
    // at the entries offset plus n × 4 × size bytes; for example, with size 70 and n = 1, that is
    // 280 bytes past the entries offset.
    if (!RegisterRange(&record, section, send ? uint32_t(kSORN_RX_SIZE) : uint32_t(kSORN_TX_SIZE), 4, &addressLo)
        || !record.unit->AsyncRead(4, &entrySize, kSORN_REGISTER_BASE_HI, addressLo)) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->slot, n, 0, 0);
        return;
    }
    const uint64_t entry = (send ? uint32_t(kSORN_RX_ENTRIES) : uint32_t(kSORN_TX_ENTRIES)) + uint64_t(n) * 4 * entrySize;
    const uint64_t channelAt = entry + (send ? uint32_t(kSORN_RX_ISOCHRONOUS) : uint32_t(kSORN_TX_ISOCHRONOUS));
    // The computed offsets are checked against the register window before being narrowed to 32
    // bits for RegisterRange.
    if (channelAt > kSORN_REGISTER_WINDOW_BYTES
        || !RegisterRange(&record, section, static_cast<uint32_t>(channelAt), 4, &addressLo)
        || !record.unit->AsyncWrite(4, &channel, kSORN_REGISTER_BASE_HI, addressLo)) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->slot, n, channel, 1);
        return;
    }
    const uint64_t secondAt = entry + (send ? uint32_t(kSORN_RX_SEQ_START) : uint32_t(kSORN_TX_SPEED));
    // The second write sets the sequence start to 0 for a device rx entry and the bus speed for a
    // device tx entry. Only a failed speed write is logged.
    const uint32_t second = send ? 0 : static_cast<uint32_t>(speed);
    const bool written = secondAt <= kSORN_REGISTER_WINDOW_BYTES
        && RegisterRange(&record, section, static_cast<uint32_t>(secondAt), 4, &addressLo)
        && record.unit->AsyncWrite(4, &second, kSORN_REGISTER_BASE_HI, addressLo);
    if (!written && !send)
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->slot, n, speed, 2);
}

// The channel is stopped and released before the local port, and the DCL program is freed after
// the local port that ran it. Each pointer is checked and cleared, so a partly built stream can be
// torn down, and calling this twice does nothing the second time.
void ZelkFireWire::TeardownStream(_SORN_STREAM_STRUCT* stream)
{
    if (stream->channel) {
        stream->channel->stop();
        stream->channel->releaseChannel(); // the remote port tells the device "no channel"
        stream->channel->release();
        stream->channel = nullptr;
    }
    if (stream->localPort) {
        stream->localPort->release();
        stream->localPort = nullptr;
    }
    CleanupDCLs(stream);
    if (stream->remotePort) {
        stream->remotePort->release();
        stream->remotePort = nullptr;
    }
}

bool ZelkFireWire::BuildStream(_SORN_STREAM_STRUCT* stream, SORN_DEVICE_STRUCT& record, uint32_t slot,
                               uint32_t direction, uint32_t entry, uint32_t index, IOFWSpeed speed,
                               uint32_t* firstPort)
{
    // The record is zeroed first, so every field not set below starts at zero, including the
    // pointers TeardownStream checks.
    std::memset(static_cast<void*>(stream), 0, sizeof(*stream));
    const bool send = direction == kSornStreamSend;
    const uint32_t rate = m_currentSampleRate;
    const uint32_t audio = send ? record.rx[entry].audio_channels : record.tx[entry].audio_channels;
    uint32_t ports = send ? record.rx[entry].midi_ports : record.tx[entry].midi_ports;
    // Extra MIDI ports are dropped for this stream. The clamped count is also what advances the
    // port numbering.
    if (ports > kSornMaxStreamMIDIPorts) {
        PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, slot, entry, ports, direction);
        ports = kSornMaxStreamMIDIPorts;
    }
    const uint32_t midiFlag = ports > 0 ? 1 : 0;
    // Dual wire applies only above 96 kHz and only when the device's vendor flags ask for it. In
    // that case each wire carries half the rate, as the FDF below shows.
    const bool dualWire = rate > 96000 && (record.global.vendor_flags & kSORN_VENDOR_FLAG_DUAL_WIRE);
    SornStreamSizes sizes{};
    if (!SornComputeStreamSizes(rate, audio, midiFlag, dualWire, &sizes)) {
        // No data blocks, a DBS the CIP header cannot carry or a slot beyond a page: the entry
        // cannot stream (its ports are still counted, so later entries keep their numbers).
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, slot, entry, audio, midiFlag);
        *firstPort += ports;
        return false;
    }

    stream->state = kSornStateIdle;
    stream->direction = direction;
    stream->driver = this;
    stream->slot = slot;
    stream->entry = entry;
    stream->index = index;
    stream->audioChannels = audio;
    stream->midiPortCount = ports;
    stream->midiFlag = midiFlag;
    stream->dataBlockSize = audio + midiFlag;
    stream->sytInterval = krel::sorn::GetSYTIntervalBySampleRate(rate);
    stream->previousCallbackTime = 0;
    stream->dualWire = dualWire ? 1 : 0;
    stream->maxDataBlocks = sizes.maxDataBlocks;
    stream->blocksPerPacket = sizes.blocksPerPacket;
    stream->payloadQuadlets = sizes.payloadQuadlets;
    if (send) {
        stream->expectedSendTime = kSornNoTime;
        stream->nextSYTTime = kSornNoTime;
        stream->timingErrors = 0;
        // This is one tenth of an SYT interval, measured in ticks. For example, at 48 kHz with an
        // interval of 8, it is 8 × kTicksPerSecond / 480000.
        stream->rephaseThreshold = static_cast<uint32_t>(uint64_t(stream->sytInterval) * krel::sorn::kTicksPerSecond
                                                         / (uint64_t(rate) * 10));
        stream->minPhaseError = INT32_MAX;
        stream->maxPhaseError = INT32_MIN;
    }

    // MIDI rings: the device's ports are numbered across its entries of one direction.
    if (m_streams.rings) {
        for (uint32_t i = 0; i < ports; ++i) {
            const uint32_t port = *firstPort + i;
            if (port >= kSornMaxDeviceMIDIPorts) {
                PWB_STD_MSG(kPWBCatError | kPWBCatStreaming | kPWBCatMIDI, kFile, slot, entry, port, direction);
                break;
            }
            if (send)
                stream->midiOut[i] =
                    m_streams.rings->bindOutput(slot, port, record.midi_credits ? record.midi_credits : 2, record.guid);
            else
                stream->midiIn[i] = m_streams.rings->bindInput(slot, port);
        }
    }
    *firstPort += ports;

    IOReturn result = kIOReturnSuccess;
    // The step number records which stage failed (5 port, 6 DCLs, 7 local port, 8 channel and
    // talker/listener, 9 allocation), and it is logged with the result.
    uint32_t step = 5;
    IOFireWireBus* bus = BusOf(record);
    do {
        stream->remotePort = OSTypeAlloc(ZelkFireWireIsocPort);
        if (!stream->remotePort || !bus) {
            result = kIOReturnNoMemory;
            break;
        }
        stream->remotePort->SetStream(stream);
        stream->remotePort->SetMaxSpeed(speed);

        step = 6;
        result = send ? PrepareSendDCLs(stream) : PrepareRecvDCLs(stream);
        if (result != kIOReturnSuccess)
            break;

        step = 7;
        stream->localPort = bus->createLocalIsochPort(send, reinterpret_cast<DCLCommand*>(stream->leader),
                                                      stream->taskInfo, 0, 0, 0);
        if (!stream->localPort) {
            result = kIOReturnNoMemory;
            break;
        }

        step = 8;
        // The channel is sized by the packet byte count computed for this rate and channel layout,
        // at the device's link speed.
        stream->channel = bus->createIsochChannel(true, sizes.bandwidthPacketBytes, speed, nullptr, nullptr);
        if (!stream->channel) {
            result = kIOReturnNoMemory;
            break;
        }
        // The host's local port talks on a send stream and listens on a receive stream; the
        // device's remote port takes the other role.
        IOFWIsochPort* talker = send ? static_cast<IOFWIsochPort*>(stream->localPort) : stream->remotePort;
        IOFWIsochPort* listener = send ? static_cast<IOFWIsochPort*>(stream->remotePort) : stream->localPort;
        result = stream->channel->setTalker(talker);
        if (result == kIOReturnSuccess)
            result = stream->channel->addListener(listener);
        if (result != kIOReturnSuccess)
            break;

        step = 9;
        result = stream->channel->allocateChannel();
    } while (false);

    if (result != kIOReturnSuccess) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, step, result, slot, entry);
        TeardownStream(stream);
        // After teardown the record is zeroed again. The caller does not advance its count on
        // failure, so the next entry is built into this same record.
        std::memset(static_cast<void*>(stream), 0, sizeof(*stream));
        return false;
    }

    // The source ID is the low 6 bits of the node that transmits: the host for send streams, the
    // device for receive streams.
    stream->cip[0] = static_cast<uint8_t>((send ? m_hostNodeID : record.node_number) & 0x3F);
    stream->cip[1] = static_cast<uint8_t>(sizes.wireDBS);
    stream->cip[2] = 0;
    stream->cip[3] = 0;
    stream->cip[4] = 0x90; // EOH 1, FMT 0x10: AM824
    // A dual-wire stream at 176.4 kHz, for example, is labelled with the FDF for 88.2 kHz.
    stream->cip[5] = static_cast<uint8_t>(krel::sorn::SampleRateToFDF(dualWire ? rate / 2 : rate));
    stream->lastSYT = krel::sorn::kSytNoInfo;
    if (!send) {
        stream->expectedDBC = kSornNoDBC;
        stream->validPacket = 0;
    }
    stream->alignedWithEngine = 0;
    return true;
}

bool ZelkFireWire::AllocateStreams()
{
    // Shared stream state is reset and pointed at this driver's flags, counters and clients before
    // any stream is built. The ring table is created only once, and only if MIDI buffers exist.
    krel::sorn::StreamMemoryPrepare();
    m_streams.sendCount = 0;
    m_streams.receiveCount = 0;
    m_streams.masterReceive = 0;
    m_streams.rate = m_currentSampleRate;
    m_streams.midiEnabled = &m_midiEnabled;
    m_streams.errorCounters = m_errorCounters;
    m_streams.clients = &m_realtimeClients;
    m_streams.now_ns = UptimeNs;
    if (!m_streams.rings && m_midiBuffers)
        m_streams.rings.reset(new (std::nothrow) krel::sorn::MIDIRingTable(*m_midiBuffers));

    // Walking m_deviceOrder, not slot order, gives stream indices in the sorted device order.
    // Order entries beyond the table, slots without a unit, and devices that are not normal are
    // skipped.
    for (uint32_t n = 0; n < krel::sorn::kKREL_SORN_DEVICES; ++n) {
        const uint32_t slot = m_deviceOrder[n];
        if (slot >= krel::sorn::kKREL_SORN_DEVICES)
            continue;
        SORN_DEVICE_STRUCT& record = m_devices[slot];
        if (!record.unit || record.state != krel::sorn::kDeviceStateNormal)
            continue;
        IOFireWireUnit* fwUnit = record.unit->GetFireWireUnit();
        // A link slower than the device's vendor speed only draws a warning; the stream is still
        // built at the link speed.
        const IOFWSpeed speed = fwUnit ? fwUnit->FWSpeed() : kFWSpeed100MBit;
        if (static_cast<uint32_t>(speed) < record.global.vendor_speed)
            PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, slot, speed, record.global.vendor_speed, 0);

        uint32_t sendPort = 0;
        for (uint32_t j = 0; j < record.rx_count && j < kSORN_MAX_RX_STREAMS; ++j) {
            if (m_streams.sendCount == kSornMaxStreams) {
                PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, slot, j, kSornStreamSend, 0);
                break; // the table ends at 8 records
            }
            const uint32_t index = m_streams.sendCount;
            // The index is passed in before the count is incremented, so a failed build leaves no
            // gap in the table.
            if (BuildStream(&m_streams.send[index], record, slot, kSornStreamSend, j, index, speed, &sendPort))
                ++m_streams.sendCount;
        }
        uint32_t receivePort = 0;
        for (uint32_t k = 0; k < record.tx_count && k < kSORN_MAX_TX_STREAMS; ++k) {
            if (m_streams.receiveCount == kSornMaxStreams) {
                PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, slot, k, kSornStreamReceive, 0);
                break;
            }
            const uint32_t index = m_streams.receiveCount;
            if (BuildStream(&m_streams.receive[index], record, slot, kSornStreamReceive, k, index, speed, &receivePort)) {
                ++m_streams.receiveCount;
                // masterReceive names the stream built from the master's first tx entry. If that
                // entry fails to build, it stays 0.
                if (slot == m_masterSlot && k == 0)
                    m_streams.masterReceive = index;
            }
        }
    }
    m_sendStreamCount = m_streams.sendCount;
    m_receiveStreamCount = m_streams.receiveCount;
    PWB_STD_MSG(kPWBCatTrace | kPWBCatStreaming, kFile, m_streams.sendCount, m_streams.receiveCount,
                m_streams.masterReceive, m_currentSampleRate);

    // StopStreaming later clears gSAZelkFireWire and waits for gCACZelkFireWire to drop back to
    // zero.
    gCACZelkFireWire = 0;
    gSAZelkFireWire = 1;
    return true;
}

bool ZelkFireWire::StartStreams()
{
    m_streams.ResetSYTTracking();
    std::memset(m_streams.sendStats, 0, sizeof(m_streams.sendStats));

    // Receive streams are marked started before send priming begins.
    for (uint32_t i = 0; i < m_streams.receiveCount; ++i) {
        _SORN_STREAM_STRUCT& stream = m_streams.receive[i];
        stream.state = kSornStarted;
        stream.nextExpectedGroup = 0;
    }
    for (uint32_t i = 0; i < m_streams.sendCount; ++i) {
        _SORN_STREAM_STRUCT& stream = m_streams.send[i];
        // Send streams start with no SYT read position and with a rephase request pending. They
        // stay in the priming state while every group is filled.
        stream.sytReadIndex = 0xFFFF;
        stream.rephaseRequest = 1;
        stream.state = kSornSendPriming;
        // Every slot chooses its packet once, so that the ring holds announced jumps before the
        // controller runs it.
        for (uint32_t g = 0; g < stream.groupCount; ++g) {
            ISOCH_GROUP_INFO* group = &stream.groups[g];
            group->time = 0;
            m_streams.FillFirewireBuffers(group);
            // Both jump sets of each group are reported to the local port, one notification per
            // packet in the group.
            stream.localPort->notify(kFWNuDCLModifyJumpNotification, reinterpret_cast<DCLCommand**>(group->jumpsA),
                                     stream.packetsPerGroup);
            stream.localPort->notify(kFWNuDCLModifyJumpNotification, reinterpret_cast<DCLCommand**>(group->jumpsB),
                                     stream.packetsPerGroup);
        }
        stream.state = kSornStarted;
        stream.nextExpectedGroup = 0;
    }

    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES; ++slot) {
        SORN_DEVICE_STRUCT& record = m_devices[slot];
        if (!IsNormal(record))
            continue;
        // The cached enable flag is set even when the register range is not found. StopStreaming
        // uses this flag to decide which devices get a disable write.
        record.global.enable = 1;
        uint32_t addressLo = 0;
        const uint32_t one = 1;
        if (RegisterRange(&record, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_ENABLE, 4, &addressLo))
            record.unit->AsyncWrite(4, &one, kSORN_REGISTER_BASE_HI, addressLo);
    }

    // The devices are enabled 2 ms before any channel starts. Send channels are started before
    // receive channels, and a failed start is logged without undoing the others.
    IOSleep(2);

    for (uint32_t i = 0; i < m_streams.sendCount; ++i)
        if (IOReturn r = m_streams.send[i].channel->start(); r != kIOReturnSuccess)
            PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, kSornStreamSend, i, r, 0);
    for (uint32_t i = 0; i < m_streams.receiveCount; ++i)
        if (IOReturn r = m_streams.receive[i].channel->start(); r != kIOReturnSuccess)
            PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, kSornStreamReceive, i, r, 0);
    return true;
}

void ZelkFireWire::StopStreaming(bool writeRegisters)
{
    gSAZelkFireWire = 0;
    gDTTHZelkFireWire = 0;

    // The pause is recorded so that it can be told apart from a pause that happened for another
    // reason.
    m_enginePausedByStop = false;
    if (m_engine && m_engine->getState() == kIOAudioEngineRunning) {
        m_engine->pauseAudioEngine();
        m_enginePausedByStop = true;
    }
    // While this is false, StreamRegistersWritable reports false for every slot. It is set back to
    // true only at the very end.
    m_writeStreamRegisters = writeRegisters;

    // Channels are stopped before waiting for callbacks. The wait has no time limit and logs every
    // 2000 polls, which is about every two seconds.
    for (uint32_t i = 0; i < m_streams.sendCount; ++i)
        if (m_streams.send[i].channel)
            m_streams.send[i].channel->stop();
    for (uint32_t i = 0; i < m_streams.receiveCount; ++i)
        if (m_streams.receive[i].channel)
            m_streams.receive[i].channel->stop();

    // Callbacks that entered before the flag dropped may still run; nothing is freed under them.
    for (uint32_t polls = 0; gCACZelkFireWire.load() != 0; ++polls) {
        if (polls % 2000 == 1999)
            PWB_STD_MSG(kPWBCatDetail | kPWBCatStreaming, kFile, polls, gCACZelkFireWire.load(), 0, 0);
        IOSleep(1);
    }

    if (writeRegisters) {
        for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES; ++slot) {
            SORN_DEVICE_STRUCT& record = m_devices[slot];
            if (!record.unit || m_removed[slot] || record.state != krel::sorn::kDeviceStateNormal)
                continue;
            // A device whose cached enable flag is already 0 is warned about and gets no second
            // disable write.
            if (record.global.enable == 0) {
                PWB_STD_MSG(kPWBCatWarning | kPWBCatStreaming, kFile, slot, 0, 0, 0);
                continue;
            }
            record.global.enable = 0;
            uint32_t addressLo = 0;
            const uint32_t zero = 0;
            if (RegisterRange(&record, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_ENABLE, 4, &addressLo))
                record.unit->AsyncWrite(4, &zero, kSORN_REGISTER_BASE_HI, addressLo);
        }
    }

    // Streams are torn down only after callbacks have drained and devices are disabled. Receive
    // streams go before send streams, and the engine streams are removed afterwards.
    for (uint32_t i = 0; i < m_streams.receiveCount; ++i)
        TeardownStream(&m_streams.receive[i]);
    for (uint32_t i = 0; i < m_streams.sendCount; ++i)
        TeardownStream(&m_streams.send[i]);

    RemoveEngineStreams();

    // Zeroing the counts makes later calls to StopStreaming or AgeReceiveStreams find no streams
    // to stop or age.
    ResetStreamRecords();
    m_writeStreamRegisters = true;
    // The program buffers and DCLs just released were the largest blocks of the heap.
    krel::sorn::StreamMemoryGiveBackFreed();
}

void ZelkFireWire::RealignOutputPhase()
{
    m_streams.RequestRephase();
}

void ZelkFireWire::AgeReceiveStreams()
{
    // The age counter of every built receive stream is increased atomically. The loop is also
    // bounded by the table size.
    for (uint32_t i = 0; i < m_streams.receiveCount && i < kSornMaxStreams; ++i)
        SornAtomicAdd(m_streams.receive[i].callbackAge, 1u);
}

// ---------------------------------------------------------------------------------------------
// Core Audio engine hooks (work loop).

bool ZelkFireWire::createAudioEngine()
{
    ZelkFireWireAudioEngine* engine = OSTypeAlloc(ZelkFireWireAudioEngine);
    // If init fails, the new object is released, and m_engine keeps whatever it held before.
    if (!engine || !engine->init(nullptr, this)) {
        PWB_STD_MSG(kPWBCatError | kPWBCatEngine, kFile, engine != nullptr, 0, 0, 0);
        if (engine)
            engine->release();
        return false;
    }
    m_engine = engine;
    m_streams.engine = engine;
    // The device keeps the engine once it is active; an engine that did not become active is
    // gone with the release below, so nothing may keep pointing at it.
    if (activateAudioEngine(engine, true) != kIOReturnSuccess) {
        m_engine = nullptr;
        m_streams.engine = nullptr;
    }
    // This drops the allocation reference in both outcomes. The return value tells whether an
    // active engine is now held.
    engine->release();
    return m_engine != nullptr;
}

void ZelkFireWire::CreateEngineStreams()
{
    // The cast does nothing when m_engine is null or of another class, so these hooks are harmless
    // when no engine exists.
    if (auto* engine = OSDynamicCast(ZelkFireWireAudioEngine, m_engine))
        engine->CreateStreams();
}

void ZelkFireWire::RemoveEngineStreams()
{
    if (auto* engine = OSDynamicCast(ZelkFireWireAudioEngine, m_engine))
        engine->RemoveStreams();
}
