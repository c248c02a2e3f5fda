/*
 * Holds the fixed descriptions of the simulated products and the helpers built on them. Each
 * profile function fills a MixerProfile with identity strings, per-stream channel counts and
 * names, version and build information, clock capabilities and vendor fields. profile_for maps a
 * Product to its profile, make_guid packs vendor, class, product and serial into a 64-bit GUID,
 * and parse_mixer_spec turns a product keyword with optional suffixes into a MixerSpec.
 */
#include <sim/mixer/MixerProfile.h>

#include "SimAssert.h"

namespace sim {

namespace {

// "Prefix first" .. "Prefix first+count-1".
std::vector<std::string> numbered(const std::string& prefix, uint32_t first, uint32_t count)
{
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i)
        names.push_back(prefix + " " + std::to_string(first + i));
    return names;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SYNC bits of the capability word.
constexpr uint32_t sync_bit(uint32_t source)
{
    // Bit 16 + source, matching the index in clock_source_names; for example, source 12
    // ("Internal") sets bit 28.
    return 1u << (16 + source);
}

constexpr uint32_t kAllClocks = 0x7F; // 32 kHz to 192 kHz
constexpr uint32_t kVersionWithVendorFields = 0x01000B00;
constexpr uint32_t kSpeedS400 = 2;
// SDK 3.5 (major in bits 24-28, minor in bits 20-23).
constexpr uint32_t kSdkVersion = 0x03500000;

MixerProfile zelk_i_mixer()
{
    MixerProfile p;
    p.product = Product::zelk_i_mixer;
    p.vendor_id = kZelkVendorId;
    p.guid_class = kSornGuidClass;
    p.product_id = 6;
    p.vendor_name = "TARV Technologies Inc.";
    p.model_name = "Zelk-i Mixer";
    p.nickname = "Zelk-i Mixer";
    // One stream of ten named channels and one MIDI port.
    p.tx_streams = {
        {10, 1, joined(joined(numbered("Mic", 1, 4), numbered("Line", 5, 4)), {"S/PDIF L", "S/PDIF R"})},
    };
    p.rx_streams = {
        {10, 1, joined(numbered("Out", 1, 8), {"Phones L", "Phones R"})},
    };
    p.version = kVersionWithVendorFields;
    p.sdk_version = kSdkVersion;
    p.build_time = "14:32:07";
    p.build_date = "Mar 12 2010";
    // S/PDIF (in the AES 1 position), ADAT, word clock, the first receive stream, internal.
    p.clock_capabilities = kAllClocks | sync_bit(0) | sync_bit(5) | sync_bit(7) | sync_bit(8) | sync_bit(12);
    p.clock_source_names = {"S/PDIF", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "TDIF",
                            "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4", "Internal"};
    p.vendor_flags = 0;
    p.vendor_speed = kSpeedS400;
    p.vendor_input_latency_frames = 12;
    p.vendor_output_latency_frames = 14;
    p.vendor_priority = 1;
    return p;
}

MixerProfile zelk_quennet()
{
    MixerProfile p;
    p.product = Product::zelk_quennet;
    p.vendor_id = kZelkVendorId;
    p.guid_class = kSornGuidClass;
    p.product_id = 7;
    p.vendor_name = "TARV Technologies Inc.";
    p.model_name = "Zelk Quennet";
    p.nickname = "Zelk Quennet";
    // Two streams; only the first carries a MIDI port.
    p.tx_streams = {
        {8, 1, numbered("Analog", 1, 8)},
        {8, 0, numbered("ADAT", 1, 8)},
    };
    p.rx_streams = {
        {8, 1, numbered("Out", 1, 8)},
        {8, 0, numbered("ADAT Out", 1, 8)},
    };
    p.version = kVersionWithVendorFields;
    p.sdk_version = kSdkVersion;
    p.build_time = "09:05:44";
    p.build_date = "Jun 02 2010";
    p.clock_capabilities = kAllClocks | sync_bit(0) | sync_bit(1) | sync_bit(5) | sync_bit(7) | sync_bit(8)
        | sync_bit(9) | sync_bit(12);
    p.clock_source_names = {"AES 1", "AES 2", "AES 3", "AES 4", "AES Any", "ADAT", "TDIF",
                            "Word Clock", "ARX 1", "ARX 2", "ARX 3", "ARX 4", "Internal"};
    p.vendor_flags = 0;
    p.vendor_speed = kSpeedS400;
    p.vendor_input_latency_frames = 16;
    p.vendor_output_latency_frames = 18;
    p.vendor_priority = 2;
    return p;
}

MixerProfile unsupported_device()
{
    // A copy of the first profile with its own product, class and names; the different guid_class
    // alone makes its GUID differ.
    MixerProfile p = zelk_i_mixer();
    p.product = Product::unsupported;
    p.guid_class = 0x20;
    p.model_name = "SORN Evaluation Board";
    p.nickname = "SORN Evaluation Board";
    return p;
}

} // namespace

bool StreamProfile::operator==(const StreamProfile& other) const
{
    return audio_channels == other.audio_channels && midi_ports == other.midi_ports
        && channel_names == other.channel_names;
}

MixerProfile profile_for(Product product)
{
    switch (product) {
    case Product::zelk_i_mixer:
        return zelk_i_mixer();
    case Product::zelk_quennet:
        return zelk_quennet();
    case Product::unsupported:
        return unsupported_device();
    }
    // Reached only for a value outside the enum's listed products.
    SIM_ASSERT(false);
    return {};
}

uint64_t make_guid(uint32_t vendor_id, uint8_t guid_class, uint32_t product_id, uint32_t serial)
{
    SIM_ASSERT(vendor_id < (1u << 24));
    SIM_ASSERT(product_id < (1u << 10));
    SIM_ASSERT(serial < kSerialLimit);
    // Vendor takes bits 40 to 63, class bits 32 to 39, product bits 22 to 31, and the serial the
    // bits below. For example, vendor 1, class 0x20, product 6, serial 5 gives 0x12001800005.
    return (uint64_t(vendor_id) << 40) | (uint64_t(guid_class) << 32) | (uint64_t(product_id) << 22) | serial;
}

uint64_t make_guid(const MixerProfile& profile, uint32_t serial)
{
    return make_guid(profile.vendor_id, profile.guid_class, profile.product_id, serial);
}

std::optional<MixerSpec> parse_mixer_spec(std::string_view text)
{
    MixerSpec spec;
    auto take_suffix = [&text](std::string_view suffix) {
        // The text must be longer than the suffix, so a bare suffix is never accepted and the
        // product part cannot be empty.
        if (text.size() <= suffix.size() || text.substr(text.size() - suffix.size()) != suffix)
            return false;
        text.remove_suffix(suffix.size());
        return true;
    };
    // Suffixes are stripped from the end in this order, so they must appear as
    // product+loopback+dual-wire+no-midi, in any subset; another order leaves text that matches no
    // keyword.
    spec.midi = !take_suffix("+no-midi");
    spec.dual_wire = take_suffix("+dual-wire");
    if (take_suffix("+loopback"))
        spec.audio_input = AudioInput::loopback;
    if (text == product_keyword(Product::zelk_i_mixer))
        spec.product = Product::zelk_i_mixer;
    else if (text == product_keyword(Product::zelk_quennet))
        spec.product = Product::zelk_quennet;
    else
        return std::nullopt;
    return spec;
}

std::string_view product_keyword(Product product)
{
    switch (product) {
    case Product::zelk_i_mixer:
        return "zelk-i";
    case Product::zelk_quennet:
        return "quennet";
    case Product::unsupported:
        return "unsupported";
    }
    // Only for values outside the enum; the parser accepts no "unsupported" keyword.
    return "";
}

} // namespace sim
