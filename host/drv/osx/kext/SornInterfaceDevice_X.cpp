// ZelkFireWire: device population and ownership, the notification path from the FireWire write
// handler to the clients, and the debounced restart scheduling (restart timer, bus reset).

#include "SornInterfaceDevice.h"

#include <IOKit/IOLib.h>
#include "SornByteOrder.h"
#include <libkern/c++/OSCollectionIterator.h>

#include <cstring>
#include <memory>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"
#include "SornUtils.h"

namespace {

// Tag passed to every PWB_STD_MSG and PWB_RLT_MSG in this file, so that each log entry names this
// file as its source.
constexpr uint32_t kFile = kPWBFileSornInterfaceDevice_X;

// Packs a FireWire address into the 64-bit value written to a device's owner register: node ID in
// bits 63–48, addressHi in bits 47–32, addressLo in bits 31–0. For example, node 0xFFC1, hi 0xFFFF
// and lo 0x00010000 give 0xFFC1FFFF00010000.
uint64_t OwnerValue(const FWAddress& address)
{
    return (uint64_t(address.nodeID) << 48) | (uint64_t(address.addressHi) << 32) | address.addressLo;
}

// Recovers the node ID from an owner value packed by OwnerValue, so a claim can be matched against
// this host's node.
uint16_t OwnerNode(uint64_t owner)
{
    return static_cast<uint16_t>(owner >> 48);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Register ranges

// Address low of `length` bytes at `byteOffset` inside a section whose quadlet offset is the
// section table's entry `sectionOffsetIndex`. The whole range must lie in the register window:
// a device that reports a section or an entry beyond it reports nonsense, and nothing is read.
bool ZelkFireWire::RegisterRange(const SORN_DEVICE_STRUCT* record, uint32_t sectionOffsetIndex, uint32_t byteOffset,
                                 uint32_t length, uint32_t* addressLo) const
{
    // Section table entries count quadlets, so the entry is scaled by 4. Widening to 64 bits
    // before the add keeps a large reported offset from wrapping. For example, an entry of 10 with
    // byteOffset 8 gives start 48, and a 4-byte range then needs a window of at least 52 bytes.
    uint64_t start = uint64_t(record->section_table[sectionOffsetIndex]) * 4 + byteOffset;
    if (start + length > kSORN_REGISTER_WINDOW_BYTES)
        return false;
    *addressLo = kSORN_REGISTER_BASE_LO + static_cast<uint32_t>(start);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Population (work loop)

void ZelkFireWire::SynthesiseCapabilities(SORN_DEVICE_STRUCT* record)
{
    record->global.clock_capabilities = (m_syncCapabilities << 16) | m_clockCapabilities;
    SornBuildClockSourceNames(m_clockSourceNames, record->global.clock_source_names);
}

// Clears and refills record->global from the device's global section. On any failure the record's
// state becomes error and false is returned.
bool ZelkFireWire::ReadGlobalImage(SORN_DEVICE_STRUCT* record)
{
    std::memset(&record->global, 0, sizeof(record->global));
    // The section's reported size is in quadlets, and the read is capped at the image's size, so a
    // device that reports a larger section cannot overflow record->global.
    uint64_t sectionBytes = uint64_t(record->section_table[kSORN_SECTION_GLOBAL_SIZE]) * 4;
    uint32_t bytes = sectionBytes < kSORN_GLOBAL_IMAGE_BYTES ? static_cast<uint32_t>(sectionBytes) : kSORN_GLOBAL_IMAGE_BYTES;
    // A global section this short lacks the capability fields, so they are built from the host's
    // own tables. This happens after the memset, which would otherwise wipe them. The read below
    // fills only the first `bytes` bytes.
    if (bytes <= kSORN_GLOBAL_SYNTHESISE_BYTES) {
        PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(record->guid), bytes, 0, 0);
        SynthesiseCapabilities(record);
    }
    uint32_t addressLo = 0;
    if (!RegisterRange(record, kSORN_SECTION_GLOBAL_OFFSET, 0, bytes, &addressLo)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), record->section_table[0], bytes, 0);
        record->state = krel::sorn::kDeviceStateError;
        return false;
    }
    // A zero-length section passes RegisterRange and skips the read, leaving the image zeroed
    // apart from any synthesised fields.
    if (bytes > 0 && !record->unit->AsyncRead(bytes, &record->global, kSORN_REGISTER_BASE_HI, addressLo)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), 0, 0, 0);
        record->state = krel::sorn::kDeviceStateError;
        return false;
    }
    return true;
}

// Refreshes a device's bus identity, section table and global image, and claims ownership when the
// bus generation has changed. The claim happens on the first read after a reset, or after
// RelinquishOwnership or a failed claim reset the generation.
bool ZelkFireWire::PopulateGlobalDeviceStruct(SORN_DEVICE_STRUCT* record)
{
    const uint32_t previousGeneration = record->generation;
    UInt32 generation = 0;
    UInt16 nodeID = 0;
    UInt16 localNodeID = 0;
    record->unit->GetFireWireUnit()->getNodeIDGeneration(generation, nodeID, localNodeID);
    record->generation = generation;
    // The host's node ID is kept for GetOwnership, which puts it into the owner value and compares
    // claims against it.
    m_hostNodeID = localNodeID;
    // Only the low six bits, the physical ID, are kept. The store is atomic because
    // NotificationWriteCallback compares it in FireWire context.
    __atomic_store_n(&record->node_number, static_cast<uint8_t>(nodeID & 0x3F), __ATOMIC_RELAXED);

    // The state starts as disabled or normal. Any failure below overwrites it with error, and a
    // failed claim with locked-by-other-host.
    record->state = IsDeviceInDisableTable(record) ? krel::sorn::kDeviceStateDisabled : krel::sorn::kDeviceStateNormal;

    if (!record->unit->AsyncRead(kSORN_SECTION_TABLE_BYTES, record->section_table, kSORN_REGISTER_BASE_HI,
                                 kSORN_REGISTER_BASE_LO)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), 0, 0, 0);
        record->state = krel::sorn::kDeviceStateError;
        return false;
    }
    if (!ReadGlobalImage(record))
        return false;

    record->readable = 1;
    // Devices whose global version is above the threshold get 8 MIDI credits; older ones get 2.
    record->midi_credits = record->global.version > kSORN_VERSION_EIGHT_CREDITS ? 8 : 2;

    // Same generation means no bus reset since the last successful claim: the device is still
    // owned, so it is not claimed again.
    if (previousGeneration == record->generation)
        return true;
    if (!GetOwnership(record)) {
        PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(record->guid), 0, 0, 0);
        record->state = krel::sorn::kDeviceStateLockedByOtherHost;
        // Not owned: the next read claims again, so the device stays in state 3 until a claim
        // succeeds instead of turning normal at the next read of the same generation.
        record->generation = kSornGenerationUnknown;
    }
    return true;
}

// Rereads the global image, settles the nickname, and reads the TX and RX counts and every stream
// entry. Any failure marks the device as error and stops the population.
bool ZelkFireWire::PopulateDeviceStruct(SORN_DEVICE_STRUCT* record)
{
    if (!ReadGlobalImage(record))
        return false;

    char name[kSORN_GLOBAL_NICKNAME_BYTES];
    // A nickname in the host table overrides the device's own. The copy stops at one byte short of
    // the buffer, so the zeroed field stays terminated.
    if (FindNickname(record->guid, name, sizeof(name))) {
        std::memset(record->global.nickname, 0, sizeof(record->global.nickname));
        std::memcpy(record->global.nickname, name, strnlen(name, sizeof(name) - 1));
    } else {
        // The device's nickname field may not be NUL-terminated, so a terminated copy is made
        // before it is added to the host table.
        char own[kSORN_GLOBAL_NICKNAME_BYTES];
        std::memcpy(own, record->global.nickname, sizeof(own) - 1);
        own[sizeof(own) - 1] = '\0';
        AddToNicknameTable(record->guid, own);
    }

    // Older devices report no vendor fields, so fixed defaults are filled in. The latencies depend
    // on whether the current clock is at or above 176.4 kHz.
    if (record->global.version < kSORN_VERSION_VENDOR_FIELDS) {
        PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(record->guid), record->global.version, 0, 0);
        const bool highRate = m_currentClock >= krel::sorn::kClock176k4;
        record->global.vendor_speed = 2;
        record->global.vendor_input_latency = highRate ? 7 : 5;
        record->global.vendor_output_latency = highRate ? 9 : 6;
        record->global.vendor_flags |= kSORN_VENDOR_FLAG_DUAL_WIRE;
    }

    uint32_t addressLo = 0;
    uint32_t txCount = 0;
    // The counts are checked against the array bounds before the loops below index record->tx and
    // record->rx with them.
    if (!RegisterRange(record, kSORN_SECTION_TX_OFFSET, kSORN_TX_NUMBER, 4, &addressLo)
        || !record->unit->AsyncRead(4, &txCount, kSORN_REGISTER_BASE_HI, addressLo) || txCount > kSORN_MAX_TX_STREAMS) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), txCount, 0, 0);
        record->state = krel::sorn::kDeviceStateError;
        return false;
    }
    uint32_t rxCount = 0;
    if (!RegisterRange(record, kSORN_SECTION_RX_OFFSET, kSORN_RX_NUMBER, 4, &addressLo)
        || !record->unit->AsyncRead(4, &rxCount, kSORN_REGISTER_BASE_HI, addressLo) || rxCount > kSORN_MAX_RX_STREAMS) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), rxCount, 1, 0);
        record->state = krel::sorn::kDeviceStateError;
        return false;
    }
    record->tx_count = txCount;
    record->rx_count = rxCount;
    for (uint32_t n = 0; n < txCount; ++n) {
        if (!PopulateTxStruct(record, n)) {
            record->state = krel::sorn::kDeviceStateError;
            return false;
        }
    }
    for (uint32_t n = 0; n < rxCount; ++n) {
        if (!PopulateRxStruct(record, n)) {
            record->state = krel::sorn::kDeviceStateError;
            return false;
        }
    }
    return true;
}

// The common walk of one TX or RX entry: entry size, four single-quadlet fields, the names field.
struct SornEntryLayout {
    // Index into the section table of the section (TX or RX) that this layout walks.
    uint32_t sectionOffsetIndex;
    uint32_t maxStreams;
    // Byte offset in the section of the per-entry size quadlet, which PopulateStreamEntry reads as
    // a quadlet count.
    uint32_t sizeOffset;
    uint32_t entriesOffset;
    uint32_t fieldOffsets[4]; // the image's four quadlets, in image order
    uint32_t namesOffset;
};

namespace {

constexpr SornEntryLayout kTxLayout{kSORN_SECTION_TX_OFFSET,
                                kSORN_MAX_TX_STREAMS,
                                kSORN_TX_SIZE,
                                kSORN_TX_ENTRIES,
                                {kSORN_TX_ISOCHRONOUS, kSORN_TX_NUMBER_AUDIO, kSORN_TX_NUMBER_MIDI, kSORN_TX_SPEED},
                                kSORN_TX_NAMES};
constexpr SornEntryLayout kRxLayout{kSORN_SECTION_RX_OFFSET,
                                kSORN_MAX_RX_STREAMS,
                                kSORN_RX_SIZE,
                                kSORN_RX_ENTRIES,
                                {kSORN_RX_NUMBER_AUDIO, kSORN_RX_NUMBER_MIDI, kSORN_RX_ISOCHRONOUS, kSORN_RX_SEQ_START},
                                kSORN_RX_NAMES};

} // namespace

// Reads one stream entry's four quadlet fields into `fields`, in layout order, and splits its
// names field into `names`. `fields[audioField]` supplies the audio channel count to
// SornSplitChannelNames.
bool ZelkFireWire::PopulateStreamEntry(SORN_DEVICE_STRUCT* record, uint32_t n, const SornEntryLayout& layout,
                                       uint32_t (&fields)[4], uint32_t audioField, SornChannelNames& names)
{
    if (n >= layout.maxStreams) {
        PWB_STD_MSG(kPWBCatError, kFile, n, 0, 0, 0);
        return false;
    }
    ZelkFireWireAudio* unit = record->unit;
    uint32_t addressLo = 0;
    uint32_t entrySize = 0;
    if (!RegisterRange(record, layout.sectionOffsetIndex, layout.sizeOffset, 4, &addressLo)
        || !unit->AsyncRead(4, &entrySize, kSORN_REGISTER_BASE_HI, addressLo)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), n, 0, 0);
        return false;
    }
    // Entries are entrySize quadlets apart. With entrySize 70 and n 2, the entry starts 560 bytes
    // past entriesOffset. The 64-bit product keeps a large device-reported size from wrapping.
    const uint64_t entry = layout.entriesOffset + uint64_t(n) * 4 * entrySize;
    for (uint32_t i = 0; i < 4; ++i) {
        uint64_t at = entry + layout.fieldOffsets[i];
        // Checking `at` against the window before narrowing it to 32 bits keeps the cast from
        // truncating a far offset into an in-range one.
        if (at > kSORN_REGISTER_WINDOW_BYTES
            || !RegisterRange(record, layout.sectionOffsetIndex, static_cast<uint32_t>(at), 4, &addressLo)
            || !unit->AsyncRead(4, &fields[i], kSORN_REGISTER_BASE_HI, addressLo)) {
            PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), n, i + 1, 0);
            return false;
        }
    }
    // The names buffer is on the heap and freed on every return path by the unique_ptr. A failed
    // allocation returns false instead of throwing.
    std::unique_ptr<char[]> field(new (std::nothrow) char[kSORN_STREAM_NAMES_BYTES]);
    if (!field) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), n, 5, 0);
        return false;
    }
    uint64_t at = entry + layout.namesOffset;
    if (at > kSORN_REGISTER_WINDOW_BYTES
        || !RegisterRange(record, layout.sectionOffsetIndex, static_cast<uint32_t>(at), kSORN_STREAM_NAMES_BYTES, &addressLo)
        || !unit->AsyncRead(kSORN_STREAM_NAMES_BYTES, field.get(), kSORN_REGISTER_BASE_HI, addressLo)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), n, 6, 0);
        return false;
    }
    if (!SornSplitChannelNames(field.get(), fields[audioField], names)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), n, 7, 0);
        return false;
    }
    return true;
}

bool ZelkFireWire::PopulateTxStruct(SORN_DEVICE_STRUCT* record, uint32_t n)
{
    uint32_t fields[4] = {};
    // An out-of-range n points the reference at entry 0. PopulateStreamEntry rejects such an n,
    // and the copy below is skipped for it, so entry 0 is left unchanged.
    SORN_TX_STREAM_IMAGE& image = record->tx[n < kSORN_MAX_TX_STREAMS ? n : 0];
    bool ok = PopulateStreamEntry(record, n, kTxLayout, fields, 1, image.names);
    if (n < kSORN_MAX_TX_STREAMS) {
        image.isochronous = fields[0];
        image.audio_channels = fields[1];
        image.midi_ports = fields[2];
        image.speed = fields[3];
    }
    return ok;
}

bool ZelkFireWire::PopulateRxStruct(SORN_DEVICE_STRUCT* record, uint32_t n)
{
    uint32_t fields[4] = {};
    SORN_RX_STREAM_IMAGE& image = record->rx[n < kSORN_MAX_RX_STREAMS ? n : 0];
    // RX puts the audio channel count first in its image order, so field 0 drives the name split.
    bool ok = PopulateStreamEntry(record, n, kRxLayout, fields, 0, image.names);
    if (n < kSORN_MAX_RX_STREAMS) {
        image.audio_channels = fields[0];
        image.midi_ports = fields[1];
        image.isochronous = fields[2];
        image.seq_start = fields[3];
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Ownership (work loop)

bool ZelkFireWire::GetOwnership(SORN_DEVICE_STRUCT* record)
{
    // The owner value this host wrote with the address space it is about to drop: a device that
    // kept it across a bus reset is still ours and is taken over from that value.
    uint64_t previousOwner = kSORN_OWNER_NONE;
    // Dropping the old address space invalidates the address the device may still hold. Its owner
    // value is kept so this host's own earlier claim can be taken over below.
    if (record->notification_space) {
        previousOwner = OwnerValue(record->notification_address);
        record->notification_space->deactivate();
        record->notification_space->release();
        record->notification_space = nullptr;
    }

    IOFireWireUnit* fwUnit = record->unit->GetFireWireUnit();
    FWAddress address;
    // A 4-byte pseudo address space with the record as refcon: the device writes its notification
    // quadlets here, and the handlers find the record through the refcon.
    IOFWPseudoAddressSpace* space = fwUnit->createPseudoAddressSpace(&address, 4, NotificationReadCallback,
                                                                      NotificationWriteCallback, record);
    if (!space) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), 0, 0, 0);
        return false;
    }
    record->notification_space = space;
    space->activate();
    // The address as created lacks the host's node. The node ID is set so the owner value written
    // to the device names this host.
    address.nodeID = m_hostNodeID;
    record->notification_address = address;

    uint32_t addressLo = 0;
    if (!RegisterRange(record, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_OWNER, 8, &addressLo)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), 1, 0, 0);
        return false;
    }
    uint32_t owner[2] = {};
    if (record->unit->AsyncRead(8, owner, kSORN_REGISTER_BASE_HI, addressLo))
        PWB_STD_MSG(kPWBCatTrace, kFile, static_cast<int64_t>(record->guid), owner[0], owner[1], 0);
    else
        PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(record->guid), 0, 0, 0);

    // A compare-swap from kSORN_OWNER_NONE claims the register only if it is free; `old` returns
    // what was there.
    const uint64_t ours = OwnerValue(address);
    uint64_t old = 0;
    if (!record->unit->AsyncCompareSwap(kSORN_OWNER_NONE, ours, kSORN_REGISTER_BASE_HI, addressLo, &old)) {
        PWB_STD_MSG(kPWBCatError, kFile, static_cast<int64_t>(record->guid), 2, 0, 0);
        return false;
    }
    // A completed lock transaction is not a claim: the device swapped only if it was free.
    // A claim this host left is taken over from its value: our own from before the address
    // space just dropped, or one a driver object loaded before this one made in this bus
    // generation (the driver package removed and installed again while the device stayed).
    // Only the driver writes this host's node ID there, and a bus reset frees the register, so
    // such a claim is ours; without the takeover the device stays refused until a bus reset.
    if (old != kSORN_OWNER_NONE) {
        const uint64_t left = old;
        // A leftover claim counts as ours if it equals the previous owner value or carries this
        // host's node ID. The takeover swap must see exactly that value, so a claim changed in
        // between is not overwritten.
        const bool ours_before = left == previousOwner || OwnerNode(left) == m_hostNodeID;
        if (!ours_before || !record->unit->AsyncCompareSwap(left, ours, kSORN_REGISTER_BASE_HI, addressLo, &old)
            || old != left) {
            PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(record->guid), static_cast<int64_t>(old), 0, 0);
            return false;
        }
    }

    if (record->unit->AsyncRead(8, owner, kSORN_REGISTER_BASE_HI, addressLo))
        PWB_STD_MSG(kPWBCatTrace, kFile, static_cast<int64_t>(record->guid), owner[0], owner[1], 1);
    return true;
}

// The address space is released first, so the device's writes stop reaching
// NotificationWriteCallback for this record.
void ZelkFireWire::RelinquishOwnership(SORN_DEVICE_STRUCT* record)
{
    if (record->notification_space) {
        record->notification_space->deactivate();
        record->notification_space->release();
        record->notification_space = nullptr;
    }
    // Without its address space the device is not owned: the next read claims it again.
    record->generation = kSornGenerationUnknown;
}

// ---------------------------------------------------------------------------------------------
// Notification address handlers (FireWire context)

UInt32 ZelkFireWire::NotificationReadCallback(void*, UInt16, IOFWSpeed&, FWAddress, UInt32, IOMemoryDescriptor**,
                                              IOByteCount*, IOFWRequestRefCon)
{
    // Reads of the notification address are refused; devices only write to it.
    return kFWResponseDataError;
}

// Runs in FireWire context for each write to a device's notification address. It updates the
// streaming atomics, may request a restart, and queues the raw quadlet for NotificationTimerFired.
// Every case answers complete.
UInt32 ZelkFireWire::NotificationWriteCallback(void* refcon, UInt16 nodeID, IOFWSpeed&, FWAddress, UInt32 len,
                                               const void* buf, IOFWRequestRefCon)
{
    // Only the first quadlet of a write is used; shorter or empty writes are dropped.
    if (len < 4 || !buf)
        return kFWResponseComplete;
    SORN_DEVICE_STRUCT* record = static_cast<SORN_DEVICE_STRUCT*>(refcon);
    ZelkFireWire* driver = record ? record->driver : nullptr;
    // Only the device the address was made for may write to it: another node that knows the
    // address must not trigger restarts or reach the clients.
    if (!record || !record->unit
        || (nodeID & 0x3F) != __atomic_load_n(&record->node_number, __ATOMIC_RELAXED)) {
        PWB_STD_MSG(kPWBCatWarning, kFile, nodeID, 0, 0, 0);
        return kFWResponseComplete;
    }

    uint32_t quadlet = 0;
    std::memcpy(&quadlet, buf, 4);
    const uint32_t v = SornBigToHost32(quadlet);

    // Each clock-accepted bit lowers the count of awaited clock-accepted notifications.
    if (v & kSORN_NOTIFY_CLOCK_ACCEPTED)
        gNATWFZelkFireWire.fetch_sub(1);
    // A stream configuration change drops the ready word and counts a change for the restart
    // timer. Changes seen while a restart is running are ignored here.
    // RequestStreamingRestart(false) touches only atomics, so it may be called from this context.
    if ((v & (kSORN_NOTIFY_TX_CONFIG_CHANGED | kSORN_NOTIFY_RX_CONFIG_CHANGED)) && driver
        && !driver->m_restartRunning.load()) {
        driver->m_interfaceReady->store(0);
        driver->RequestStreamingRestart(false);
    }
    if (v & kSORN_NOTIFY_LOCK_CHANGED) {
        // Lock changes count only when they come from the current master's slot; others are just
        // logged.
        if (driver && record->unit->Slot() == driver->m_masterSlot)
            gMLNRZelkFireWire.fetch_add(1);
        else
            PWB_STD_MSG(kPWBCatDetail, kFile, v, 0, 0, 0);
    }

    if (!driver) {
        PWB_STD_MSG(kPWBCatError, kFile, v, 1, 0, 0);
        return kFWResponseComplete;
    }
    int32_t head = driver->m_writeNotificationHead.load(std::memory_order_relaxed);
    // Single producer: the entry is stored before the head advances with release ordering, so the
    // consumer's acquire load of the head sees a complete entry. The quadlet stays big-endian
    // until WriteNotificationReceived converts it.
    driver->m_writeNotifications[head] = {record, quadlet};
    driver->m_writeNotificationHead.store((head + 1) % kNotificationRingEntries, std::memory_order_release);
    // A zero timeout runs the notification timer on the work loop as soon as it can take it,
    // moving client work out of FireWire context.
    driver->m_notificationTimer->setTimeoutUS(0);
    return kFWResponseComplete;
}

// ---------------------------------------------------------------------------------------------
// Notifications to the clients (work loop)

void ZelkFireWire::NotificationTimerFired(OSObject* owner, IOTimerEventSource*)
{
    // Drains the notification ring on the work loop, handing each entry to
    // WriteNotificationReceived.
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, owner);
    if (!self)
        return;
    uint32_t served = 0;
    int32_t tail = self->m_writeNotificationTail.load(std::memory_order_relaxed);
    // The acquire load pairs with the producer's release store of the head.
    while (tail != self->m_writeNotificationHead.load(std::memory_order_acquire)) {
        // At most 101 entries per run keep one timer action short.
        if (served == kNotificationsPerRun) {
            // The rest wait for the next notification's kick.
            PWB_STD_MSG(kPWBCatWarning, kFile, served, 0, 0, 0);
            break;
        }
        NotificationEntry entry = self->m_writeNotifications[tail];
        if (entry.record && entry.record->unit)
            self->WriteNotificationReceived(entry.record, entry.record->unit->Slot(), 4, &entry.quadlet);
        else
            PWB_STD_MSG(kPWBCatWarning, kFile, tail, 0, 0, 0);
        tail = (tail + 1) % kNotificationRingEntries;
        // The tail is published after each entry, so the producer sees each slot freed as soon as
        // it is consumed.
        self->m_writeNotificationTail.store(tail, std::memory_order_release);
        ++served;
    }
}

// Handles one notification quadlet from the device in `slot`. It records it, ORs its bits into
// each client's word for that slot, sends the config-changed and device-changed events, and checks
// the master's lock state.
void ZelkFireWire::WriteNotificationReceived(SORN_DEVICE_STRUCT* record, uint32_t slot, uint32_t length, const void* data)
{
    if (length < 4 || slot >= krel::sorn::kKREL_SORN_DEVICES)
        return;
    uint32_t quadlet = 0;
    std::memcpy(&quadlet, data, 4);
    const uint32_t v = SornBigToHost32(quadlet);
    // The host-order value is kept in the record as the device's latest notification.
    record->last_notification = v;

    if (v & (kSORN_NOTIFY_TX_CONFIG_CHANGED | kSORN_NOTIFY_RX_CONFIG_CHANGED))
        NotifyClientsOfEvent(krel::sorn::kBusNotificationConfigChanged);

    if (m_clients) {
        if (OSCollectionIterator* it = OSCollectionIterator::withCollection(m_clients)) {
            uint32_t served = 0;
            while (OSObject* object = it->getNextObject()) {
                // At most kMaxClientsServed clients receive the bits; the warning is logged when
                // the last allowed one is reached.
                if (served == kMaxClientsServed)
                    break;
                if (auto* client = dynamic_cast<ZelkFireWireClientEvents*>(object))
                    client->AddNotificationBits(slot, v);
                if (++served == kMaxClientsServed)
                    PWB_STD_MSG(kPWBCatWarning, kFile, served, 0, 0, 0);
            }
            it->release();
        }
    }

    // Device-changed goes out for every notification, after the bits are in place, so a client
    // reacting to it can read them.
    NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceChanged);

    // When the master reports a lock change, its status register is read, and only a locked master
    // triggers RealignOutputPhase.
    if (slot == m_masterSlot && (v & kSORN_NOTIFY_LOCK_CHANGED)) {
        uint32_t addressLo = 0;
        uint32_t status = 0;
        if (!RegisterRange(record, kSORN_SECTION_GLOBAL_OFFSET, kSORN_GLOBAL_STATUS, 4, &addressLo)
            || !record->unit->AsyncRead(4, &status, kSORN_REGISTER_BASE_HI, addressLo)) {
            PWB_STD_MSG(kPWBCatError, kFile, slot, 0, 0, 0);
        } else if (status & kSORN_STATUS_LOCKED) {
            RealignOutputPhase();
        }
    }
}

// Sends `event` to up to kMaxClientsServed clients in the set; objects that are not
// ZelkFireWireClientEvents are skipped but still counted.
void ZelkFireWire::NotifyClientsOfEvent(krel::sorn::BUS_NOTIFICATION event)
{
    // Event values above kBusNotificationDeviceChanged are logged as warnings, the rest as trace.
    if (event > krel::sorn::kBusNotificationDeviceChanged)
        PWB_STD_MSG(kPWBCatWarning, kFile, event, 0, 0, 0);
    else
        PWB_STD_MSG(kPWBCatTrace, kFile, event, 0, 0, 0);
    if (!m_clients)
        return;
    OSCollectionIterator* it = OSCollectionIterator::withCollection(m_clients);
    if (!it)
        return;
    uint32_t served = 0;
    while (OSObject* object = it->getNextObject()) {
        if (served == kMaxClientsServed) {
            PWB_STD_MSG(kPWBCatWarning, kFile, served, 1, 0, 0);
            break;
        }
        if (auto* client = dynamic_cast<ZelkFireWireClientEvents*>(object))
            client->SendEventNotification(event);
        ++served;
    }
    it->release();
}

// ---------------------------------------------------------------------------------------------
// Restart scheduling (work loop; RequestStreamingRestart also from the write handler)

void ZelkFireWire::RequestStreamingRestart(bool wakeDaemon)
{
    // A settings change asks for a daemon wake-up after its restart; a later request without
    // one, or a request during a countdown, must not take that away.
    if (wakeDaemon)
        m_daemonWake = true;
    // A change is counted only when no countdown runs. During a countdown the coming restart
    // already follows a stop, so the request is absorbed into it.
    if (m_restartCountdown.load() == 0)
        NoteChange();
}

// Runs every m_timerPeriodUS microseconds and drives the debounce. A newly counted change stops
// streaming and arms a one-tick countdown. The next tick with no further change restarts
// streaming, sets the ready word to 1 and notifies the clients. Otherwise the tick ages the
// receive streams.
void ZelkFireWire::TimerFired(OSObject* owner, IOTimerEventSource* timer)
{
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, owner);
    if (!self || !timer)
        return;

    const uint32_t changes = self->m_changeCounter.load();
    if (changes != self->m_lastSeenChangeCount) {
        self->m_lastSeenChangeCount = changes;
        // Acting on a change: the set-up is stale from here on, whatever a handler stored.
        self->m_interfaceReady->store(0);
        // With streams active they are stopped and the stream registers written. Otherwise only
        // the engine, if any, is told a configuration change begins.
        if (gSAZelkFireWire.load() != 0)
            self->StopStreaming(true);
        else if (self->m_engine)
            self->m_engine->beginConfigurationChange();
        // A bus reset seen while no streams ran (before the first restart, or between a stop and
        // the next restart) holds the callbacks off just the same; with no stop to release it,
        // the streams the coming restart builds would never be filled.
        gDTTHZelkFireWire = 0;
        // A countdown of 1 means the restart comes one period later, 200 ms with kTimerPeriodUS.
        // With no device the countdown stays 0, so no restart runs and the ready word stays 0
        // until a later change.
        self->m_restartCountdown = self->m_deviceCount > 0 ? 1 : 0;
    } else if (self->m_restartCountdown.load() > 0) {
        if (--self->m_restartCountdown == 0) {
            if (self->m_deviceCount > 0)
                self->RestartStreaming();
            self->m_interfaceReady->store(1);
            self->NotifyClientsOfEvent(krel::sorn::kBusNotificationInterfaceReady);
            // The daemon wake is cleared only after the restart it was requested for has
            // completed.
            if (self->m_daemonWake.load()) {
                self->TriggerLaunchDaemon();
                self->m_daemonWake = false;
            }
        }
    } else {
        self->AgeReceiveStreams();
    }
    // The timer re-arms itself on every path after a valid owner and timer, keeping the periodic
    // tick alive.
    timer->setTimeoutUS(self->m_timerPeriodUS);
}

// Handles a bus reset on the work loop. Outside a countdown it holds the isochronous callbacks
// idle, drops the ready word and counts a change; during a countdown the reset is absorbed.
// Clients always get the bus-reset event.
void ZelkFireWire::BusResetOccured()
{
    if (m_restartCountdown.load() == 0) {
        PWB_STD_MSG(kPWBCatWarning, kFile, m_deviceCount, 0, 0, 0);
        PWB_RLT_MSG(kPWBCatWarning, kFile, m_deviceCount, 0, 0, 0);
        // TimerFired sets this back to 0 when it takes up the change.
        gDTTHZelkFireWire = 1;
        m_interfaceReady->store(0);
        NoteChange();
    } else {
        PWB_STD_MSG(kPWBCatTrace, kFile, m_deviceCount, 1, 0, 0);
    }
    NotifyClientsOfEvent(krel::sorn::kBusNotificationBusReset);
}

// A runAction adapter that forwards to BusResetOccured when the owner is a ZelkFireWire, and
// reports an error otherwise.
IOReturn ZelkFireWire::BusResetAction(OSObject* owner, void*, void*, void*, void*)
{
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, owner);
    if (!self)
        return kIOReturnError;
    self->BusResetOccured();
    return kIOReturnSuccess;
}
