#pragma once
// The SORN chip's register map as the simulated device lays it out: addresses, section and
// register offsets, notification bits and field helpers. Pure constants; no state.
//
// All register offsets are byte offsets. Offsets and sizes stored in the section table count
// quadlets, as the chip publishes them.

#include <firewire/NodeDevice.h>

#include <cstdint>

namespace sim::sorn {

// --- Addresses ---

constexpr uint16_t kRegisterAddressHi = 0xFFFF;
constexpr uint32_t kRegisterAddressLo = 0xE0000000;
constexpr fw::Offset48 kRegisterBase = fw::make_offset(kRegisterAddressHi, kRegisterAddressLo);
// The register window is 4 KiB: room for the largest layout the chip publishes. The firmware
// loader (+0x100000) and the EAP space (+0x200000) are separate windows above it.
constexpr uint32_t kRegisterWindowBytes = 0x1000;
constexpr fw::Offset48 kFirmwareLoaderBase = kRegisterBase + 0x100000;
constexpr fw::Offset48 kEapBase = kRegisterBase + 0x200000;

// --- Section table (offset 0, 10 quadlets) ---

enum class SectionTable : uint32_t {
    global_offset = 0x00,
    global_size = 0x04,
    tx_offset = 0x08,
    tx_size = 0x0C,
    rx_offset = 0x10,
    rx_size = 0x14,
};
constexpr uint32_t kSectionTableQuadlets = 10;

// --- Global section ---

enum class GlobalRegister : uint32_t {
    owner = 0x00, // 64 bits, high quadlet first
    notification = 0x08,
    nickname = 0x0C, // 64 bytes of packed text
    clock_select = 0x4C,
    enable = 0x50,
    status = 0x54,
    extended_status = 0x58,
    sample_rate = 0x5C,
    version = 0x60,
    clock_capabilities = 0x64,
    clock_source_names = 0x68, // 256 bytes of packed text
    vendor_flags = 0x168,
    vendor_speed = 0x16C,
    vendor_input_latency = 0x170,
    vendor_output_latency = 0x174,
    vendor_priority = 0x178,
};
// The full global section: 0x17C bytes.
constexpr uint32_t kGlobalSectionQuadlets = 95;
constexpr uint32_t kNicknameBytes = 64;
constexpr uint32_t kNamesBytes = 256;

constexpr uint64_t kOwnerNone = 0xFFFF000000000000ULL;

constexpr uint32_t kStatusLocked = 0x1;

// Clock select: CLOCK index in bits 8-15, SYNC source in bits 0-7.
constexpr uint32_t clock_select_value(uint32_t clock_index, uint32_t sync_source)
{
    return ((clock_index & 0xFF) << 8) | (sync_source & 0xFF);
}
constexpr uint32_t clock_index_of(uint32_t clock_select)
{
    return (clock_select >> 8) & 0xFF;
}
constexpr uint32_t sync_source_of(uint32_t clock_select)
{
    return clock_select & 0xFF;
}

// Clock capabilities: CLOCK n in bit n (0-6), SYNC n in bit 16 + n (16-28).
constexpr uint32_t kClockCount = 7;
constexpr uint32_t kSyncCount = 13;
constexpr uint32_t kSyncCapabilitiesShift = 16;
constexpr uint32_t kSyncArx1 = 8;
constexpr uint32_t kSyncInternal = 12;

// The rate in Hz of a CLOCK index; 0 for an index the chip does not define.
constexpr uint32_t clock_index_rate_hz(uint32_t clock_index)
{
    constexpr uint32_t rates[kClockCount] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
    return clock_index < kClockCount ? rates[clock_index] : 0;
}

// --- TX and RX sections ---

enum class StreamSection : uint32_t {
    number = 0x00,
    entry_size = 0x04,
    first_entry = 0x08,
};

enum class TxEntry : uint32_t {
    channel = 0x00, // written by the host; all ones = none
    audio_channels = 0x04,
    midi_ports = 0x08,
    speed = 0x0C, // written by the host
    names = 0x10,
};

enum class RxEntry : uint32_t {
    channel = 0x00, // written by the host; all ones = none
    seq_start = 0x04, // written by the host
    audio_channels = 0x08,
    midi_ports = 0x0C,
    names = 0x10,
};

// 68 quadlets hold the four registers and the names; the chip rounds the entry up to 70.
constexpr uint32_t kStreamEntryQuadlets = 70;
constexpr uint32_t kMaxTxStreams = 2;
constexpr uint32_t kMaxRxStreams = 4;
constexpr uint32_t kChannelNone = 0xFFFFFFFF;

// --- Notification bits (one quadlet written to the owner's notification address) ---

enum Notification : uint32_t {
    kNotifyRxConfigChanged = 0x01,
    kNotifyTxConfigChanged = 0x02,
    kNotifyLockChanged = 0x10,
    kNotifyClockAccepted = 0x20,
};

// The owner value: node id in bits 48-63, notification address in bits 0-47.
constexpr uint16_t owner_node_of(uint64_t owner)
{
    return uint16_t(owner >> 48);
}
constexpr fw::Offset48 owner_address_of(uint64_t owner)
{
    return owner & 0x0000FFFFFFFFFFFFULL;
}

} // namespace sim::sorn
