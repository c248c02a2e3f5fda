#pragma once
// The SORN chip's host-interface register space, as the kernel driver sees it.
//
// The space begins at FireWire address 0xFFFF_E000_0000. The section table at its start gives
// the offsets and sizes, in quadlets, of the global, transmit (TX) and receive (RX) sections.
// Registers are big-endian quadlets on the bus; the unit driver converts them to host order, so
// every value below is a host-order quadlet. A 64-bit register is two quadlets, high first.
// Texts (nickname, clock-source names, channel names) are packed four characters to a quadlet,
// the first character in the least significant byte: the bytes of host-order values read as text.

#include <cstddef>
#include <cstdint>

// Address of the register space: address high 0xFFFF, address low 0xE0000000 plus the byte offset.
constexpr uint16_t kSORN_REGISTER_BASE_HI = 0xFFFF;
constexpr uint32_t kSORN_REGISTER_BASE_LO = 0xE0000000;
constexpr uint64_t kSORN_REGISTER_BASE = 0xFFFFE0000000ULL;
// The register window ends where the firmware-loader block begins; a section that a device
// places beyond it is nonsense and is never read.
constexpr uint32_t kSORN_REGISTER_WINDOW_BYTES = 0x100000;

// Section table: 10 quadlets at offset 0, offsets and sizes in quadlets.
enum SornSectionTableIndex : uint32_t {
    kSORN_SECTION_GLOBAL_OFFSET = 0,
    kSORN_SECTION_GLOBAL_SIZE = 1,
    kSORN_SECTION_TX_OFFSET = 2,
    kSORN_SECTION_TX_SIZE = 3,
    kSORN_SECTION_RX_OFFSET = 4,
    kSORN_SECTION_RX_SIZE = 5,
    kSORN_SECTION_TABLE_QUADLETS = 10, // four further quadlets are read and kept, not used
};
constexpr uint32_t kSORN_SECTION_TABLE_BYTES = kSORN_SECTION_TABLE_QUADLETS * 4;

// Global section: byte offsets from 4 x global offset.
enum SornGlobalRegister : uint32_t {
    kSORN_GLOBAL_OWNER = 0x00,                  // uint64, compare-and-swap
    kSORN_GLOBAL_NOTIFICATION = 0x08,
    kSORN_GLOBAL_NICKNAME = 0x0C,               // char[64]
    kSORN_GLOBAL_CLOCK_SELECT = 0x4C,           // bits 8-15 CLOCK index, bits 0-7 SYNC source
    kSORN_GLOBAL_ENABLE = 0x50,
    kSORN_GLOBAL_STATUS = 0x54,
    kSORN_GLOBAL_EXTENDED_STATUS = 0x58,
    kSORN_GLOBAL_SAMPLE_RATE = 0x5C,
    kSORN_GLOBAL_VERSION = 0x60,                // major, minor, sub, build; major in bits 24-31
    kSORN_GLOBAL_CLOCK_CAPABILITIES = 0x64,     // bits 0-6 CLOCK, bit 16 + n SYNC n
    kSORN_GLOBAL_CLOCK_SOURCE_NAMES = 0x68,     // char[256]
    kSORN_GLOBAL_VENDOR_FLAGS = 0x168,
    kSORN_GLOBAL_VENDOR_SPEED = 0x16C,
    kSORN_GLOBAL_VENDOR_INPUT_LATENCY = 0x170,
    kSORN_GLOBAL_VENDOR_OUTPUT_LATENCY = 0x174,
    kSORN_GLOBAL_VENDOR_PRIORITY = 0x178,
    kSORN_GLOBAL_IMAGE_BYTES = 0x17C,           // the driver reads at most this much
};

constexpr uint32_t kSORN_GLOBAL_NICKNAME_BYTES = 64;
constexpr uint32_t kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES = 256;
// A global section of this many bytes or fewer carries no capabilities or names.
constexpr uint32_t kSORN_GLOBAL_SYNTHESISE_BYTES = 100;

constexpr uint64_t kSORN_OWNER_NONE = 0xFFFF000000000000ULL;

constexpr uint32_t kSORN_STATUS_LOCKED = 0x1;

constexpr uint32_t kSORN_VENDOR_FLAG_DUAL_WIRE = 0x1;

// Interface versions that change what the driver trusts.
constexpr uint32_t kSORN_VERSION_VENDOR_FIELDS = 0x01000B00; // vendor fields trusted from here
constexpr uint32_t kSORN_VERSION_EIGHT_CREDITS = 0x010009FF; // above this: 8 MIDI credits

// Notification bits (krel::sorn::DEVICE_NOTIFICATION), one quadlet written by the device to the
// owner's notification address. Bits 16-31 are the vendor's and are passed on unchanged.
enum SornNotificationBit : uint32_t {
    kSORN_NOTIFY_RX_CONFIG_CHANGED = 0x01,
    kSORN_NOTIFY_TX_CONFIG_CHANGED = 0x02,
    kSORN_NOTIFY_LOCK_CHANGED = 0x10,
    kSORN_NOTIFY_CLOCK_ACCEPTED = 0x20,
};

// TX section: count and entry size (quadlets), entries from byte 8 at n x 4 x size.
enum SornTxRegister : uint32_t {
    kSORN_TX_NUMBER = 0x00,
    kSORN_TX_SIZE = 0x04,
    kSORN_TX_ENTRIES = 0x08,
    // entry fields
    kSORN_TX_ISOCHRONOUS = 0x00,   // all ones = none
    kSORN_TX_NUMBER_AUDIO = 0x04,
    kSORN_TX_NUMBER_MIDI = 0x08,
    kSORN_TX_SPEED = 0x0C,
    kSORN_TX_NAMES = 0x10,         // char[256]
};

// RX section: the same frame, its own entry fields.
enum SornRxRegister : uint32_t {
    kSORN_RX_NUMBER = 0x00,
    kSORN_RX_SIZE = 0x04,
    kSORN_RX_ENTRIES = 0x08,
    // entry fields
    kSORN_RX_ISOCHRONOUS = 0x00,   // all ones = none
    kSORN_RX_SEQ_START = 0x04,     // the driver writes 0
    kSORN_RX_NUMBER_AUDIO = 0x08,
    kSORN_RX_NUMBER_MIDI = 0x0C,
    kSORN_RX_NAMES = 0x10,         // char[256]
};

constexpr uint32_t kSORN_STREAM_NAMES_BYTES = 256;
constexpr uint32_t kSORN_MAX_TX_STREAMS = 2;
constexpr uint32_t kSORN_MAX_RX_STREAMS = 4;
constexpr uint32_t kSORN_MAX_CHANNEL_NAMES = 64;
constexpr uint32_t kSORN_CHANNEL_NAME_BYTES = 32; // at most 31 characters and a NUL

constexpr uint32_t kSORN_ISOCHRONOUS_NONE = 0xFFFFFFFF;

// Clock select value: CLOCK index in bits 8-15, SYNC source in bits 0-7.
constexpr uint32_t SornClockSelect(uint32_t clock_index, uint32_t sync)
{
    return ((clock_index << 8) & 0xFFFF) | (sync & 0xFF);
}

// The global image: the global section as read, every quadlet in host order. The two owner
// quadlets keep the register order (high first).
struct SORN_GLOBAL_IMAGE {
    uint32_t owner_hi;
    uint32_t owner_lo;
    uint32_t notification;
    char nickname[kSORN_GLOBAL_NICKNAME_BYTES];
    uint32_t clock_select;
    uint32_t enable;
    uint32_t status;
    uint32_t extended_status;
    uint32_t sample_rate;
    uint32_t version;
    uint32_t clock_capabilities;
    char clock_source_names[kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES];
    uint32_t vendor_flags;
    uint32_t vendor_speed;
    uint32_t vendor_input_latency;
    uint32_t vendor_output_latency;
    uint32_t vendor_priority;
};
static_assert(sizeof(SORN_GLOBAL_IMAGE) == kSORN_GLOBAL_IMAGE_BYTES, "global image is 380 bytes");
static_assert(offsetof(SORN_GLOBAL_IMAGE, nickname) == kSORN_GLOBAL_NICKNAME);
static_assert(offsetof(SORN_GLOBAL_IMAGE, clock_select) == kSORN_GLOBAL_CLOCK_SELECT);
static_assert(offsetof(SORN_GLOBAL_IMAGE, status) == kSORN_GLOBAL_STATUS);
static_assert(offsetof(SORN_GLOBAL_IMAGE, version) == kSORN_GLOBAL_VERSION);
static_assert(offsetof(SORN_GLOBAL_IMAGE, clock_source_names) == kSORN_GLOBAL_CLOCK_SOURCE_NAMES);
static_assert(offsetof(SORN_GLOBAL_IMAGE, vendor_flags) == kSORN_GLOBAL_VENDOR_FLAGS);
static_assert(offsetof(SORN_GLOBAL_IMAGE, vendor_priority) == kSORN_GLOBAL_VENDOR_PRIORITY);
