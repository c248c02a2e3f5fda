#pragma once
// The EAP command space as the simulated chip lays it out: section table, section places,
// command register bits, capability words and block formats. Pure constants; no state.
//
// Offsets are byte offsets inside the EAP window (bus address 0xFFFF_E020_0000 + offset). The
// section table at offset 0 holds nine {offset, size} pairs counted in quadlets, in Section
// order.
//
//   0x0000 section table (18 quadlets)     0x0800 new routing (129)
//   0x0080 capability (4)                  0x0C00 new stream configuration (404)
//   0x0090 command (2)                     0x2000 current configuration (3 x 0x2000 bytes)
//   0x0100 mixer (1 + 16 x 18)             0x8000 standalone configuration (8)
//   0x0600 peak (128)                      0x8020 application (4)

#include <cstdint>

namespace sim::eap {

constexpr uint32_t kWindowBytes = 0x10000;

enum class Section : uint32_t {
    capability = 0,
    command,
    mixer,
    peak,
    new_routing,
    new_stream_config,
    current_config,
    standalone,
    application,
};
constexpr uint32_t kSectionCount = 9;
constexpr uint32_t kSectionTableQuadlets = 2 * kSectionCount;

// --- Sizes ---

constexpr uint32_t kRouterEntries = 128; // router capability; the peak section has one per entry
constexpr uint32_t kMixerInputs = 18;
constexpr uint32_t kMixerOutputs = 16;
constexpr uint32_t kMaxTxStreams = 2;
constexpr uint32_t kMaxRxStreams = 4;
constexpr uint32_t kStreamEntryQuadlets = 67; // audio sequences, MIDI sequences, names[256], AC-3
constexpr uint32_t kStreamNamesBytes = 256;
constexpr uint32_t kStandaloneQuadlets = 8;
constexpr uint32_t kApplicationQuadlets = 4;
constexpr uint32_t kRateModes = 3; // 0 low, 1 mid, 2 high
constexpr uint32_t kRouterBlockQuadlets = 1 + kRouterEntries;
constexpr uint32_t kStreamConfigQuadlets = 2 + (kMaxTxStreams + kMaxRxStreams) * kStreamEntryQuadlets;

// --- Section places (bytes) ---

struct SectionPlace {
    uint32_t offset_bytes;
    uint32_t quadlets;
};

constexpr SectionPlace kSectionPlaces[kSectionCount] = {
    {0x0080, 4},
    {0x0090, 2},
    {0x0100, 1 + kMixerInputs * kMixerOutputs},
    {0x0600, kRouterEntries},
    {0x0800, kRouterBlockQuadlets},
    {0x0C00, kStreamConfigQuadlets},
    {0x2000, kRateModes * 0x2000 / 4},
    {0x8000, kStandaloneQuadlets},
    {0x8020, kApplicationQuadlets},
};

constexpr uint32_t section_offset(Section section)
{
    return kSectionPlaces[uint32_t(section)].offset_bytes;
}
constexpr uint32_t section_bytes(Section section)
{
    return 4 * kSectionPlaces[uint32_t(section)].quadlets;
}

// The current configuration of rate mode k: router block at k x 0x2000, stream configuration
// block at k x 0x2000 + 0x1000.
constexpr uint32_t kRateModeStride = 0x2000;
constexpr uint32_t kStreamConfigInMode = 0x1000;
constexpr uint32_t current_router(uint32_t rate_mode)
{
    return section_offset(Section::current_config) + rate_mode * kRateModeStride;
}
constexpr uint32_t current_stream_config(uint32_t rate_mode)
{
    return current_router(rate_mode) + kStreamConfigInMode;
}

// Mixer section: saturation bits, then the coefficients row-major by output.
constexpr uint32_t kSaturation = section_offset(Section::mixer);
constexpr uint32_t coefficient(uint32_t input, uint32_t output)
{
    return section_offset(Section::mixer) + 4 + 4 * (output * kMixerInputs + input);
}
// 0x4000 is unity gain.
constexpr uint32_t kUnityCoefficient = 0x4000;

// Peak section: the level in bits 16-27 of each entry's quadlet.
constexpr uint32_t peak(uint32_t router_entry)
{
    return section_offset(Section::peak) + 4 * router_entry;
}
constexpr uint32_t kPeakLevelShift = 16;
constexpr uint32_t kPeakLevelMax = 0xFFF;

// --- Command register (quadlet 0 of the command section; quadlet 1 is the return value) ---

constexpr uint32_t kCommand = section_offset(Section::command);
constexpr uint32_t kCommandReturn = kCommand + 4;
constexpr uint32_t kOpExecute = 0x80000000;
constexpr uint32_t kRateLow = 0x10000;
constexpr uint32_t kRateMid = 0x20000;
constexpr uint32_t kRateHigh = 0x40000;
constexpr uint32_t kOpcodeMask = 0xFFFF;
constexpr uint32_t rate_flag(uint32_t rate_mode)
{
    return kRateLow << rate_mode;
}

enum class Opcode : uint32_t {
    load_router = 1, // new routing into the flagged rate modes
    load_router_stream_config = 3, // new routing and new stream configuration into them
    store_flash = 5, // keep the current configuration over a restart
};

// Return values of a command.
enum Return : uint32_t {
    kReturnOk = 0,
    kReturnUnknownOpcode = 1,
    kReturnBadRouter = 2, // more router entries than the capability
    kReturnBadStreamConfig = 3, // more streams than the capability
};

// --- Capability words ---

// Router: largest entry count in bits 16-31; bit 0 present, bit 1 read-only.
constexpr uint32_t kRouterCapability = (kRouterEntries << 16) | 0x1;
// Mixer: outputs in bits 24-31, inputs in bits 16-23; bit 0 present, bit 1 read-only.
constexpr uint32_t kMixerCapability = (kMixerOutputs << 24) | (kMixerInputs << 16) | 0x1;
// General: largest RX stream count in bits 8-11, TX in bits 4-7; bit 0 dynamic stream
// configuration.
constexpr uint32_t kGeneralCapability = (kMaxRxStreams << 8) | (kMaxTxStreams << 4) | 0x1;

// The EAP vendor and the products that have an EAP space: GUID bits 40-63 and 22-31.
constexpr uint32_t kEapVendorId = 0x02C3A1;
constexpr bool has_eap(uint64_t guid)
{
    const uint32_t vendor = uint32_t(guid >> 40);
    const uint32_t product = uint32_t(guid >> 22) & 0x3FF;
    return vendor == kEapVendorId && (product == 4 || product == 6);
}

static_assert(kSectionPlaces[uint32_t(Section::current_config)].offset_bytes
                  + 4 * kSectionPlaces[uint32_t(Section::current_config)].quadlets
              <= section_offset(Section::standalone));
static_assert(section_offset(Section::application) + 4 * kApplicationQuadlets <= kWindowBytes);
static_assert(kMixerInputs * kMixerOutputs <= 288, "the panel caches at most 288 coefficients");

} // namespace sim::eap
