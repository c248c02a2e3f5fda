/*
 * Builds a simulated EAP description of a two-mixer device and renders it two ways: as XML text
 * (eap_desc_text) and as the quadlet blocks that the router and stream-config sections hold
 * (router_block, stream_config_block). eap_description_for fixes 32 router entries and a
 * direct-out copy of them, takes the profile's streams, and adds two mixers whose master peaks and
 * direct-out entries point at router entries 20 and 22. A route word puts the destination port in
 * bits 15-8 and the source port in bits 7-0. A port puts its block in the high nibble and its
 * channel in the low one. The same routes and streams are written for every rate mode.
 */
#include <sim/mixer/EapDescription.h>

#include <sim/mixer/EapMap.h>
#include <sim/mixer/TextPacking.h>

#include "SimAssert.h"

#include <cstdio>

namespace sim {

namespace {

// Source and destination blocks of the router entries.
constexpr uint32_t kAnalogIn = 0x0; // Mic 1-4, Line 5-8
constexpr uint32_t kSpdif = 0x1; // S/PDIF L/R in and out
constexpr uint32_t kMixerPort = 0x2; // mixer inputs (destination) and outputs (source)
constexpr uint32_t kAnalogOut = 0x4; // Out 1-8, Phones L/R
constexpr uint32_t kHostStream = 0xB; // the first TX stream (destination), RX stream (source)

// Block and channel must each stay below 16 or the fields overlap. Example: port(kAnalogOut, 8) is
// 0x48.
constexpr uint32_t port(uint32_t block, uint32_t channel)
{
    return (block << 4) | channel;
}
// Example: route(0x48, 0x20) is 0x4820, Phones L fed from mixer output 0.
constexpr uint32_t route(uint32_t destination, uint32_t source)
{
    return (destination << 8) | source;
}

// Escapes text for double-quoted attribute values. Newlines become &#10; so two-line names like
// "Mic\n1" survive as attribute text. Single quotes are left as they are.
std::string xml_escaped(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\n': escaped += "&#10;"; break;
        case '\\': escaped += "\\\\"; break; // backslashes are written twice in attributes
        default: escaped += c; break;
        }
    }
    return escaped;
}

// Each route is printed as at least four lowercase hex digits and a space, so the list ends with a
// space. Example: {0x4820, 0x4921} gives "4820 4921 ". The 16-byte buffer holds any 32-bit value
// in hex plus the space and NUL.
std::string route_list(const std::vector<uint32_t>& routes)
{
    std::string list;
    char entry[16];
    for (uint32_t value : routes) {
        std::snprintf(entry, sizeof entry, "%04x ", value);
        list += entry;
    }
    return list;
}

std::string number(uint32_t value)
{
    return std::to_string(value);
}

// The caller supplies the ID. Channel names go out as a backslash-terminated list, escaped so each
// backslash appears twice in the attribute.
std::string stream_channel(uint32_t id, const StreamProfile& stream)
{
    return "<CHANNEL ID=\"" + number(id) + "\" NUM_AUDIO_SEQ=\"" + number(stream.audio_channels) + "\" NUM_MIDI_SEQ=\""
        + number(stream.midi_ports) + "\" NAMES=\"" + xml_escaped(backslash_list(stream.channel_names, ListEnd::open))
        + "\" AC3_CAPS=\"0\"/>";
}

std::string mixer_element(uint32_t id, const EapMixer& mixer)
{
    // The same two entries, each followed by a space, fill the LOW, MID and HIGH direct-out
    // attributes.
    const std::string pair = number(mixer.direct_out_entries[0]) + " " + number(mixer.direct_out_entries[1]) + " ";
    std::string text = "<MIXER ID=\"" + number(id) + "\" NAME=\"" + xml_escaped(mixer.name) + "\" DESCRIPTION=\""
        + xml_escaped(mixer.description) + "\" NUM_CHANNELS=\"" + number(uint32_t(mixer.channels.size()))
        + "\" MUTES=\"0000\" WAS_MUTED=\"0000\" SOLOS=\"0000\" DIRECT_OUT=\"0\" DIROUT_ROUTES_LOW=\"" + pair
        + "\" DIROUT_ROUTES_MID=\"" + pair + "\" DIROUT_ROUTES_HIGH=\"" + pair + "\">";
    for (uint32_t i = 0; i < mixer.channels.size(); ++i) {
        const EapMixerChannel& channel = mixer.channels[i];
        // Channel i's PEAK_ID is router entry i, the route that feeds mixer input i.
        text += "<CHANNEL ID=\"" + number(i) + "\" NAME=\"" + xml_escaped(channel.name)
            + "\" GAIN=\"101\" PAN=\"0\" PEAK_ID=\"" + number(channel.peak_id) + "\" X_OFFSET=\""
            + number(channel.x_offset) + "\"/>";
    }
    text += "<MASTER NAME=\"" + xml_escaped(mixer.master_name) + "\" GAIN=\"101\" MUTING=\"0\" PEAK_ID0=\""
        + number(mixer.master_peak_ids[0]) + "\" PEAK_ID1=\"" + number(mixer.master_peak_ids[1]) + "\" X_OFFSET=\""
        + number(mixer.master_x_offset) + "\"/>";
    for (uint32_t i = 0; i < mixer.labels.size(); ++i) {
        text += "<LABEL ID=\"" + number(i) + "\" NAME=\"" + xml_escaped(mixer.labels[i].name) + "\" X_OFFSET=\""
            + number(mixer.labels[i].x_offset) + "\"/>";
    }
    return text + "</MIXER>";
}

// Both mixers get the same ten inputs. Channel i uses router entry i as its peak and sits at x
// offset 5 + 57 * i (5, 62, ... 518 for i = 9). The master sits at 583, eight past the next slot.
// Its two peaks and direct-out entries are first_output_entry and the entry after it.
EapMixer make_mixer(const std::string& name, const std::string& description, const std::string& master_name,
                    uint32_t first_output_entry)
{
    static const char* const kChannelNames[] = {"Mic\n1",  "Mic\n2",  "Mic\n3",  "Mic\n4", "Line\n5",
                                                "Line\n6", "Line\n7", "Line\n8", "DAW\n1", "DAW\n2"};
    EapMixer mixer;
    mixer.name = name;
    mixer.description = description;
    for (uint32_t i = 0; i < 10; ++i)
        mixer.channels.push_back({kChannelNames[i], i, 5 + 57 * i});
    mixer.master_name = master_name;
    mixer.master_peak_ids[0] = first_output_entry;
    mixer.master_peak_ids[1] = first_output_entry + 1;
    mixer.master_x_offset = 5 + 57 * 10 + 8;
    mixer.direct_out_entries[0] = first_output_entry;
    mixer.direct_out_entries[1] = first_output_entry + 1;
    mixer.labels = {{"Inputs", 70}, {"DAW", 480}};
    return mixer;
}

} // namespace

// The push order fixes the entry indices that the mixers' first_output_entry values (20 and 22)
// and the direct-out overrides below depend on. Moving a push shifts them all.
EapDescription eap_description_for(const MixerProfile& profile)
{
    EapDescription d;
    // Entries 0-9: the mixer inputs (Mic/Line 1-8, DAW 1/2 from the host).
    for (uint32_t i = 0; i < 8; ++i)
        d.routes.push_back(route(port(kMixerPort, i), port(kAnalogIn, i)));
    d.routes.push_back(route(port(kMixerPort, 8), port(kHostStream, 0)));
    d.routes.push_back(route(port(kMixerPort, 9), port(kHostStream, 1)));
    // Entries 10-19: what the host records (the analog inputs, then S/PDIF L/R).
    for (uint32_t i = 0; i < 8; ++i)
        d.routes.push_back(route(port(kHostStream, i), port(kAnalogIn, i)));
    d.routes.push_back(route(port(kHostStream, 8), port(kSpdif, 0)));
    d.routes.push_back(route(port(kHostStream, 9), port(kSpdif, 1)));
    // Entries 20-23: Phones L/R from mixer 0's outputs, Out 1/2 from mixer 1's.
    d.routes.push_back(route(port(kAnalogOut, 8), port(kMixerPort, 0)));
    d.routes.push_back(route(port(kAnalogOut, 9), port(kMixerPort, 1)));
    d.routes.push_back(route(port(kAnalogOut, 0), port(kMixerPort, 2)));
    d.routes.push_back(route(port(kAnalogOut, 1), port(kMixerPort, 3)));
    // Entries 24-31: Out 3-8 and S/PDIF out straight from the host.
    for (uint32_t i = 2; i < 8; ++i)
        d.routes.push_back(route(port(kAnalogOut, i), port(kHostStream, i)));
    d.routes.push_back(route(port(kSpdif, 0), port(kHostStream, 8)));
    d.routes.push_back(route(port(kSpdif, 1), port(kHostStream, 9)));

    // Direct out: the mixer's outputs are replaced by DAW 1/2.
    d.direct_out_routes = d.routes;
    d.direct_out_routes[20] = route(port(kAnalogOut, 8), port(kHostStream, 0));
    d.direct_out_routes[21] = route(port(kAnalogOut, 9), port(kHostStream, 1));
    d.direct_out_routes[22] = route(port(kAnalogOut, 0), port(kHostStream, 0));
    d.direct_out_routes[23] = route(port(kAnalogOut, 1), port(kHostStream, 1));

    d.tx_streams = profile.tx_streams;
    d.rx_streams = profile.rx_streams;
    d.mixers = {make_mixer("Phones", "Phones Mix", "Phones\nOutput", 20),
                make_mixer("Main", "Main Out Mix", "Main\nOutput", 22)};

    // These checks come after building, so they catch a profile with too many streams.
    SIM_ASSERT(d.routes.size() <= eap::kRouterEntries);
    SIM_ASSERT(d.tx_streams.size() <= eap::kMaxTxStreams && d.rx_streams.size() <= eap::kMaxRxStreams);
    return d;
}

std::string eap_desc_text(const EapDescription& d)
{
    // Only the XML declaration and the final closing tag are followed by a newline; everything
    // between them is one line.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EAP_DESC><VER VERSION=\"1\"/><CURR_CFG>";
    for (uint32_t mode = 0; mode < eap::kRateModes; ++mode) {
        text += "<MODE ID=\"" + number(mode) + "\"><ROUTER NUM_ROUTES=\"" + number(uint32_t(d.routes.size()))
            + "\" ROUTES=\"" + route_list(d.routes) + "\" DIROUT_ROUTES=\"" + route_list(d.direct_out_routes)
            + "\"/><STRM_CFG NUM_TX_ISOC_CH=\"" + number(uint32_t(d.tx_streams.size())) + "\" NUM_RX_ISOC_CH=\""
            + number(uint32_t(d.rx_streams.size())) + "\">";
        // IDs restart at 0 for each mode and run on from TX into RX. With one TX and one RX stream
        // the IDs are 0 and 1.
        uint32_t id = 0;
        for (const auto& stream : d.tx_streams)
            text += stream_channel(id++, stream);
        for (const auto& stream : d.rx_streams)
            text += stream_channel(id++, stream);
        text += "</STRM_CFG></MODE>";
    }
    text += "</CURR_CFG><MIXERS NUM_MIXERS=\"" + number(uint32_t(d.mixers.size())) + "\">";
    for (uint32_t m = 0; m < d.mixers.size(); ++m)
        text += mixer_element(m, d.mixers[m]);
    return text + "</MIXERS></EAP_DESC>\n";
}

// The count comes first, then the route words: {0x4820} gives {1, 0x4820}. EapSpace reads this
// layout back from new_routing when loading.
std::vector<uint32_t> router_block(const std::vector<uint32_t>& routes)
{
    std::vector<uint32_t> block {uint32_t(routes.size())};
    block.insert(block.end(), routes.begin(), routes.end());
    return block;
}

// Layout: TX count, RX count, then for each stream (TX first) audio channels, MIDI ports, the
// names packed into kStreamNamesBytes / 4 quadlets, and an AC-3 word. That is 3 +
// kStreamNamesBytes / 4 quadlets per stream. The name list must fit the field, as pack_text
// requires.
std::vector<uint32_t> stream_config_block(const std::vector<StreamProfile>& tx, const std::vector<StreamProfile>& rx)
{
    std::vector<uint32_t> block {uint32_t(tx.size()), uint32_t(rx.size())};
    auto add = [&](const StreamProfile& stream) {
        block.push_back(stream.audio_channels);
        block.push_back(stream.midi_ports);
        const std::vector<uint32_t> names
            = pack_text(backslash_list(stream.channel_names, ListEnd::open), eap::kStreamNamesBytes / 4);
        block.insert(block.end(), names.begin(), names.end());
        block.push_back(0); // no AC-3
    };
    for (const auto& stream : tx)
        add(stream);
    for (const auto& stream : rx)
        add(stream);
    return block;
}

} // namespace sim
