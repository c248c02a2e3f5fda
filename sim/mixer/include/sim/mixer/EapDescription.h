#pragma once
// The EAP set-up a mixer ships with: the routers, stream configuration and mixers it starts
// with, the same in every rate mode. The EAP space starts from it, and the "eap_defaults" flash
// image holds it as the `EAP_DESC` text the control panel reads.
//
// Plain data and pure functions.

#include <sim/mixer/MixerProfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct EapMixerChannel {
    std::string name; // at most 15 bytes; "\n" allowed
    uint32_t peak_id = 0;
    uint32_t x_offset = 0;
};

struct EapMixer {
    std::string name; // tab name, at most 15 bytes
    std::string description; // page title, at most 63 bytes
    std::vector<EapMixerChannel> channels; // at most 18 reach the device
    std::string master_name;
    uint32_t master_peak_ids[2] = {0, 0};
    uint32_t master_x_offset = 0;
    // The two router entries direct out switches (the same in every rate mode).
    uint32_t direct_out_entries[2] = {0, 0};
    struct Label {
        std::string name;
        uint32_t x_offset = 0;
    };
    std::vector<Label> labels;
};

struct EapDescription {
    // Router entries (destination in bits 8-15, source in bits 0-7).
    std::vector<uint32_t> routes;
    // The entries used instead of `routes` where a mixer's direct out is on.
    std::vector<uint32_t> direct_out_routes;
    std::vector<StreamProfile> tx_streams;
    std::vector<StreamProfile> rx_streams;
    std::vector<EapMixer> mixers;
};

// The description of a product with an EAP space. Its streams are the product's own, so loading
// it changes no stream the chip publishes.
EapDescription eap_description_for(const MixerProfile& profile);

// The `EAP_DESC` element of `description` (VER 1, rate modes 0, 1 and 2), as XML text.
std::string eap_desc_text(const EapDescription& description);

// The router block of `description`: entry count, then the entries.
std::vector<uint32_t> router_block(const std::vector<uint32_t>& routes);
// The stream configuration block: TX count, RX count, then one 67-quadlet entry per stream
// (audio sequences, MIDI sequences, names packed four bytes to a quadlet, AC-3 capabilities 0).
std::vector<uint32_t> stream_config_block(const std::vector<StreamProfile>& tx, const std::vector<StreamProfile>& rx);

} // namespace sim
