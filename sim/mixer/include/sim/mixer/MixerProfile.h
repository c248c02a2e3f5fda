#pragma once
// What a simulated mixer model is: its identity (GUID fields, names) and the register contents
// it publishes (streams, channel names, clock capabilities, vendor fields). profile_for() gives
// the built-in products; tests may start from one and change any field before creating a mixer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class Product {
    zelk_i_mixer, // product id 6
    zelk_quennet, // product id 7
    unsupported,  // a chip whose GUID class byte is not 0x10: the driver must refuse it
};

// Where the audio a mixer transmits comes from.
enum class AudioInput {
    signal,   // its own inputs
    loopback, // what it receives from the host, sent back (audio and MIDI)
};

// One TX or RX stream entry as the device publishes it.
struct StreamProfile {
    uint32_t audio_channels = 0;
    uint32_t midi_ports = 0;
    // Written in order, each followed by a backslash; at most 256 bytes in all.
    std::vector<std::string> channel_names;

    bool operator==(const StreamProfile& other) const;
    bool operator!=(const StreamProfile& other) const { return !(*this == other); }
};

struct MixerProfile {
    Product product = Product::zelk_i_mixer;

    // GUID fields: vendor id in bits 40-63, class byte in bits 32-39, product id in bits 22-31,
    // serial number in bits 0-21.
    uint32_t vendor_id = 0;
    uint8_t guid_class = 0;
    uint32_t product_id = 0;

    std::string vendor_name;
    std::string model_name;
    std::string nickname;

    std::vector<StreamProfile> tx_streams; // at most 2
    std::vector<StreamProfile> rx_streams; // at most 4

    uint32_t version = 0;
    // The firmware the chip runs: its SDK version (the application version is `version`) and
    // build texts (at most 64 bytes each), as the firmware loader reports them.
    uint32_t sdk_version = 0;
    std::string build_time;
    std::string build_date;
    // CLOCK indexes in bits 0-6, SYNC sources in bits 16-28. The chip locks only to what it has.
    uint32_t clock_capabilities = 0;
    // One name per SYNC source, in SYNC order (13 names).
    std::vector<std::string> clock_source_names;

    uint32_t vendor_flags = 0; // kVendorFlagDualWire
    uint32_t vendor_speed = 0; // 0-3 = S100-S800
    uint32_t vendor_input_latency_frames = 0;
    uint32_t vendor_output_latency_frames = 0;
    uint32_t vendor_priority = 0;
};

// Vendor flag: above 96 kHz each data block carries two frames at half the rate.
constexpr uint32_t kVendorFlagDualWire = 0x1;

// The vendor id of the mixers (also the EAP vendor id).
constexpr uint32_t kZelkVendorId = 0x02C3A1;
// The class byte the driver requires in GUID bits 32-39.
constexpr uint8_t kSornGuidClass = 0x10;
// Serial numbers occupy GUID bits 0-21.
constexpr uint32_t kSerialLimit = 1u << 22;

MixerProfile profile_for(Product product);

uint64_t make_guid(uint32_t vendor_id, uint8_t guid_class, uint32_t product_id, uint32_t serial);
uint64_t make_guid(const MixerProfile& profile, uint32_t serial);

// A product as named on a command line: "zelk-i" or "quennet", optionally followed by
// "+loopback", then "+dual-wire", then "+no-midi" (e.g. "zelk-i+loopback+dual-wire").
struct MixerSpec {
    Product product = Product::zelk_i_mixer;
    AudioInput audio_input = AudioInput::signal;
    bool dual_wire = false; // the profile gets kVendorFlagDualWire
    bool midi = true;       // false: no stream carries a MIDI port
};
std::optional<MixerSpec> parse_mixer_spec(std::string_view text);
// "zelk-i", "quennet" or "unsupported"; the inverse of parse_mixer_spec for the product part.
std::string_view product_keyword(Product product);

} // namespace sim
