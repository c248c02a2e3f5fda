#pragma once

// The MIDI buffer block: shared memory between the kernel driver and the MIDI plug-in, one byte
// ring per direction, device slot and MIDI port. This header is the format and the index protocol
// that both sides implement.
//
// Ownership: the kernel driver holds the block inline for its whole life and lends it to every
// connection. Each ring has exactly one producer and one consumer, and each index is stored by
// one side only (the producer stores `write_index`, the consumer `read_index`). No locks: the
// side that stores an index does so with release order after its entry stores, the other side
// loads it with acquire order before its entry loads.
//
// The block is writable by any process that maps it, so no side may trust what it reads from it:
// every index read from the block is masked to the ring, and every scan is bounded by the ring
// size. The kernel keeps its own positions and its credit state in private memory
// (SornMIDIRings.h); bytes 8..103 of each ring are not used.

#include <cstddef>
#include <cstdint>

namespace krel::sorn {

constexpr uint32_t kMIDIRingEntries = 1024;
constexpr uint32_t kMIDIRingIndexMask = kMIDIRingEntries - 1;
// One entry always stays free, so a full ring is told apart from an empty one.
constexpr uint32_t kMIDIRingCapacity = kMIDIRingEntries - 1;
constexpr uint32_t kMIDIMaxCreditStamps = 16;

constexpr uint32_t kMIDIDirections = 2;
constexpr uint32_t kMIDIDeviceSlots = 5;
constexpr uint32_t kMIDIPortsPerDevice = 16;

// First index of the block.
enum MIDI_DIRECTION : uint32_t {
    kMIDIDeviceToHost = 0,   // producer: kernel (received packets); consumer: plug-in
    kMIDIHostToDevice = 1,   // producer: plug-in; consumer: kernel (built packets)
};

// Host-to-device stamps: 0 sends the byte at once; 1 marks an entry the kernel has taken and is
// never written by a producer.
constexpr uint64_t kMIDIStampNow = 0;
constexpr uint64_t kMIDIStampTaken = 1;

// One ring of 1024 entries, all fields in host byte order.
struct DEVICE_MIDI_BUFFER {
    uint32_t write_index;                            // stored only by the producer
    uint32_t read_index;                             // stored only by the consumer
    uint32_t credit_stamps[kMIDIMaxCreditStamps];    // reserved for the kernel; not used
    uint32_t credits;                                // reserved for the kernel; not used
    uint32_t credit_mask;                            // reserved for the kernel; not used
    uint32_t credit_next;                            // reserved for the kernel; not used
    uint32_t credit_oldest;                          // reserved for the kernel; not used
    uint32_t credit_period;                          // reserved for the kernel; not used
    uint32_t reserved;
    uint64_t last_stamp;                             // reserved for the kernel; not used
    uint64_t stamps[kMIDIRingEntries];               // time stamp of each entry
    uint8_t bytes[kMIDIRingEntries];                 // the MIDI byte of each entry
};

static_assert(sizeof(DEVICE_MIDI_BUFFER) == 9320);
static_assert(offsetof(DEVICE_MIDI_BUFFER, write_index) == 0);
static_assert(offsetof(DEVICE_MIDI_BUFFER, read_index) == 4);
static_assert(offsetof(DEVICE_MIDI_BUFFER, credit_stamps) == 8);
static_assert(offsetof(DEVICE_MIDI_BUFFER, credits) == 72);
static_assert(offsetof(DEVICE_MIDI_BUFFER, credit_mask) == 76);
static_assert(offsetof(DEVICE_MIDI_BUFFER, credit_next) == 80);
static_assert(offsetof(DEVICE_MIDI_BUFFER, credit_oldest) == 84);
static_assert(offsetof(DEVICE_MIDI_BUFFER, credit_period) == 88);
static_assert(offsetof(DEVICE_MIDI_BUFFER, reserved) == 92);
static_assert(offsetof(DEVICE_MIDI_BUFFER, last_stamp) == 96);
static_assert(offsetof(DEVICE_MIDI_BUFFER, stamps) == 104);
static_assert(offsetof(DEVICE_MIDI_BUFFER, bytes) == 8296);

// The whole block: DEVICE_MIDI_BUFFER[direction][device slot][port]. The slot is the `idx` of the
// device's DEVICE_INFO, not its position in a device list.
struct MIDI_BUFFER_BLOCK {
    DEVICE_MIDI_BUFFER rings[kMIDIDirections][kMIDIDeviceSlots][kMIDIPortsPerDevice];
};

constexpr size_t kMIDIBufferBlockBytes = 1'491'200;
constexpr size_t kMIDIDirectionStride = 745'600;
constexpr size_t kMIDISlotStride = 149'120;
constexpr size_t kMIDIPortStride = 9'320;

static_assert(sizeof(MIDI_BUFFER_BLOCK) == kMIDIBufferBlockBytes);
static_assert(sizeof(MIDI_BUFFER_BLOCK::rings[0]) == kMIDIDirectionStride);
static_assert(sizeof(MIDI_BUFFER_BLOCK::rings[0][0]) == kMIDISlotStride);
static_assert(sizeof(MIDI_BUFFER_BLOCK::rings[0][0][0]) == kMIDIPortStride);

// Byte offset of the ring of (direction, slot, port) in the block.
constexpr size_t midi_ring_offset(uint32_t direction, uint32_t slot, uint32_t port)
{
    return direction * kMIDIDirectionStride + slot * kMIDISlotStride + port * kMIDIPortStride;
}
static_assert(midi_ring_offset(kMIDIHostToDevice, 0, 0) == 745'600);
static_assert(midi_ring_offset(kMIDIHostToDevice, 4, 15) + sizeof(DEVICE_MIDI_BUFFER) == kMIDIBufferBlockBytes);

// --- Index protocol, for either side.

constexpr uint32_t midi_ring_next(uint32_t index) { return (index + 1) & kMIDIRingIndexMask; }
// Entries pending between a read and a write position (both already masked).
constexpr uint32_t midi_ring_pending(uint32_t read, uint32_t write) { return (write - read) & kMIDIRingIndexMask; }

// Acquire load of an index stored by the other side, masked to the ring whatever the block holds.
// (Inline: the packet path calls both per MIDI quadlet.)
inline uint32_t midi_ring_load_index(const uint32_t& index)
{
    return __atomic_load_n(&index, __ATOMIC_ACQUIRE) & kMIDIRingIndexMask;
}
// Release store of this side's own index, after the entry stores it publishes.
inline void midi_ring_store_index(uint32_t& index, uint32_t value)
{
    __atomic_store_n(&index, value & kMIDIRingIndexMask, __ATOMIC_RELEASE);
}

// A host-to-device producer's stamp: 1 is reserved for taken entries, so a computed 1 becomes 2.
constexpr uint64_t midi_producer_stamp(uint64_t stamp) { return stamp == kMIDIStampTaken ? 2 : stamp; }

// --- User-side ends of the rings (the MIDI plug-in's thread; never the kernel's).

// Host-to-device producer: appends one byte with its stamp (`midi_producer_stamp` is applied).
// Returns false, storing nothing, when the ring holds kMIDIRingCapacity pending entries.
bool midi_ring_push(DEVICE_MIDI_BUFFER& ring, uint8_t byte, uint64_t stamp);
// Device-to-host consumer: takes up to `max` pending entries in ring order into `bytes` and
// `stamps` (either may be null), then publishes the new read position. Returns the count taken.
uint32_t midi_ring_drain(DEVICE_MIDI_BUFFER& ring, uint8_t* bytes, uint64_t* stamps, uint32_t max);
// Device-to-host consumer: drops whatever is pending (a source being enabled).
void midi_ring_discard(DEVICE_MIDI_BUFFER& ring);

}   // namespace krel::sorn
