// The register contents a simulated mixer publishes: literal quadlets at literal offsets, the
// products read back through the wire as a host would, and the register-content variants.

#include "WireAccess.h"

#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/TextPacking.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace sim {
// Names products in test output.
void PrintTo(Product product, std::ostream* os)
{
    *os << product_keyword(product);
}
} // namespace sim

namespace sim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// --- Literal layout ---

TEST(SornMixerRegisters, SectionTableOfEachProduct)
{
    // Every product's table starts with the same global offset and size, 0x0A and 0x5F, and the
    // same TX offset 0x69 (byte 0x1A4) and RX offset 0xF7 (byte 0x3DC). The TX and RX sizes follow
    // 2 + n × 70: 0x48 = 72 for n = 1, and 0x8E = 142 for n = 2.
    auto zelk_i = make_mixer(Product::zelk_i_mixer, 1);
    EXPECT_THAT(read_quadlets(*zelk_i, 0x00, 10),
                ElementsAre(0x0A, 0x5F, 0x69, 0x48, 0xF7, 0x48, 0, 0, 0, 0));
    auto quennet = make_mixer(Product::zelk_quennet, 1);
    EXPECT_THAT(read_quadlets(*quennet, 0x00, 10),
                ElementsAre(0x0A, 0x5F, 0x69, 0x8E, 0xF7, 0x8E, 0, 0, 0, 0));
}

TEST(SornMixerRegisters, GlobalRegistersAtPowerOn)
{
    auto mixer = make_mixer(Product::zelk_i_mixer, 1);
    // Global section at quadlet 10 = byte 0x28.
    EXPECT_THAT(read_quadlets(*mixer, 0x28, 3), ElementsAre(0xFFFF0000, 0x00000000, 0)); // owner none, notification
    EXPECT_EQ(read_quadlet(*mixer, 0x74), 0x0000020Cu); // clock select: 48 kHz, internal
    EXPECT_EQ(read_quadlet(*mixer, 0x78), 0u);          // enable
    EXPECT_EQ(read_quadlet(*mixer, 0x7C), 1u);          // status: locked
    EXPECT_EQ(read_quadlet(*mixer, 0x80), 0x1000u);     // extended status: internal (SYNC 12)
    EXPECT_EQ(read_quadlet(*mixer, 0x84), 48000u);      // sample rate
    EXPECT_EQ(read_quadlet(*mixer, 0x88), 0x01000B00u); // version
    EXPECT_EQ(read_quadlet(*mixer, 0x8C), 0x11A1007Fu); // all clocks; S/PDIF, ADAT, word clock, ARX 1, internal
    // 0x190 = 0x28 + 0x168 is global quadlet 90, so these five are quadlets 90 to 94, the last
    // ones of the 95-quadlet section.
    EXPECT_THAT(read_quadlets(*mixer, 0x190, 5), ElementsAre(0, 2, 12, 14, 1)); // vendor fields
}

TEST(SornMixerRegisters, PackedTextOnTheWire)
{
    auto mixer = make_mixer(Product::zelk_i_mixer, 1);
    // Clock-source names at 0x28 + 0x68: "S/PDIF\AES 2\..." four characters reversed per quadlet.
    uint8_t bytes[8] = {};
    // read_block returns the raw wire bytes with no byte-order conversion, so each group of four
    // characters appears reversed. 0x90 = 0x28 + 0x68.
    ASSERT_EQ(mixer->read_block(kHostNodeId, register_address(0x90), bytes, sizeof bytes), fw::RCode::complete);
    EXPECT_THAT(bytes, ElementsAre('D', 'P', '/', 'S', 'A', '\\', 'F', 'I'));
    // TX entry 0 names at 0x1A4 + 8 + 0x10: "Mic 1\".
    EXPECT_THAT(read_quadlets(*mixer, 0x1BC, 2), ElementsAre(0x2063694Du, 0x694D5C31u));
    // RX entry 0 names at 0x3DC + 8 + 0x10: "Out 1\".
    EXPECT_EQ(read_quadlet(*mixer, 0x3F4), 0x2074754Fu);
}

TEST(SornMixerRegisters, TextPackingRoundTrip)
{
    // Five characters fill one quadlet and the low byte of the next, and the unused third quadlet
    // stays zero. Each character goes into the next higher byte, as the 0x31 in the second quadlet
    // shows for the fifth.
    EXPECT_THAT(pack_text("Mic 1", 3), ElementsAre(0x2063694Du, 0x31u, 0u));
    // Four characters fill the single quadlet exactly, so unpacking must stop at the end of the
    // field, not at a terminator.
    const auto packed = pack_text("ABCD", 1); // fills the field, no NUL
    EXPECT_EQ(unpack_text(packed.data(), packed.size()), "ABCD");
    // With a closed end, the last name's backslash is followed by one more.
    EXPECT_EQ(backslash_list({"In 1", "In 2"}, ListEnd::closed), "In 1\\In 2\\\\");
}

// --- The products as a host reads them ---

struct StreamImage {
    // Number of audio channels read from the stream entry.
    uint32_t audio = 0;
    // Number of MIDI ports read from the stream entry.
    uint32_t midi = 0;
    // Channel names, never more than audio of them.
    std::vector<std::string> names;
};

// Splits a names field as the driver does: a backslash ends a name, at most `count` names.
std::vector<std::string> split_names(const std::string& text, uint32_t count)
{
    std::vector<std::string> names;
    std::string name;
    for (char c : text) {
        // The check runs before each character, so with count 2 the text "a\b\c\" gives {"a", "b"}
        // and "c" is never read.
        if (names.size() == count)
            break;
        if (c == '\\') {
            names.push_back(name);
            name.clear();
        } else {
            name.push_back(c);
        }
    }
    // Characters after the last backslash are dropped because no backslash ever ends them.
    return names;
}

std::string wire_text(fw::NodeDevice& device, uint32_t byte_offset, uint32_t bytes)
{
    // The byte length becomes a quadlet count, so 256 bytes read 64 quadlets; a failed read leaves
    // zero quadlets to unpack.
    const auto quadlets = read_quadlets(device, byte_offset, bytes / 4);
    return unpack_text(quadlets.data(), quadlets.size());
}

// Walks the section table and a stream section by the offsets the device publishes.
std::vector<StreamImage> read_streams(fw::NodeDevice& device, bool tx)
{
    // The table holds offsets in quadlets, so 0x69 at 0x08 (TX) becomes byte 0x1A4, and 0xF7 at
    // 0x10 (RX) becomes byte 0x3DC.
    const uint32_t section = 4 * read_quadlet(device, tx ? 0x08 : 0x10);
    const uint32_t count = read_quadlet(device, section);
    const uint32_t entry_quadlets = read_quadlet(device, section + 4);
    std::vector<StreamImage> streams;
    for (uint32_t n = 0; n < count; ++n) {
        // Entries start after the count and entry-size quadlets, one entry every 4 ×
        // entry_quadlets bytes: with 70 quadlets, TX entry 0 is at 0x1AC and entry 1 at 0x2C4.
        const uint32_t entry = section + 8 + 4 * entry_quadlets * n;
        StreamImage image;
        // TX and RX entries put their counts at different positions: audio at +4 in TX and +8 in
        // RX, MIDI at +8 in TX and +0x0C in RX. The names are at +0x10 in both.
        image.audio = read_quadlet(device, entry + (tx ? 0x04 : 0x08));
        image.midi = read_quadlet(device, entry + (tx ? 0x08 : 0x0C));
        // The audio count limits the number of names, so names beyond the channel count are not
        // seen.
        image.names = split_names(wire_text(device, entry + 0x10, 256), image.audio);
        streams.push_back(image);
    }
    return streams;
}

class SornMixerProducts : public ::testing::TestWithParam<Product> {};

TEST_P(SornMixerProducts, HostReadsTheProfile)
{
    const MixerProfile profile = profile_for(GetParam());
    auto mixer = make_mixer(GetParam(), 0x2A);

    // Global byte offset: 0x0A quadlets gives 0x28.
    const uint32_t global = 4 * read_quadlet(*mixer, 0x00);
    // Every product in the list, including unsupported, reports the same 95-quadlet global
    // section.
    EXPECT_EQ(read_quadlet(*mixer, 0x04), 95u);
    EXPECT_EQ(wire_text(*mixer, global + 0x0C, 64), profile.nickname);
    // At most 13 clock-source names are split out of the 256-byte field at global + 0x68.
    EXPECT_EQ(split_names(wire_text(*mixer, global + 0x68, 256), 13), profile.clock_source_names);

    for (bool tx : {true, false}) {
        const auto& expected = tx ? profile.tx_streams : profile.rx_streams;
        const auto streams = read_streams(*mixer, tx);
        ASSERT_EQ(streams.size(), expected.size());
        for (size_t n = 0; n < streams.size(); ++n) {
            EXPECT_EQ(streams[n].audio, expected[n].audio_channels);
            EXPECT_EQ(streams[n].midi, expected[n].midi_ports);
            EXPECT_EQ(streams[n].names, expected[n].channel_names);
            // split_names can return fewer names than channels but never more, so this check
            // catches a list that ends too early.
            EXPECT_EQ(streams[n].names.size(), streams[n].audio) << "one name per audio channel";
            for (const auto& name : streams[n].names)
                EXPECT_LE(name.size(), 31u) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllProducts, SornMixerProducts,
                         ::testing::Values(Product::zelk_i_mixer, Product::zelk_quennet, Product::unsupported),
                         [](const auto& info) {
                             // Test names may not contain a hyphen, so only the hyphenated keyword
                             // is rewritten; the others are used as they are.
                             std::string name(product_keyword(info.param));
                             return name == "zelk-i" ? std::string("zelk_i") : name;
                         });

TEST(SornMixerProducts, GuidAndNodeInfo)
{
    struct Case {
        Product product;
        uint64_t guid;
        const char* model;
    };
    // In each GUID the top 24 bits equal the vendor id 0x02C3A1, and the low 16 bits equal the
    // 0x1234 passed to make_mixer.
    const Case cases[] = {
        {Product::zelk_i_mixer, 0x02C3A11001801234, "Zelk-i Mixer"},
        {Product::zelk_quennet, 0x02C3A11001C01234, "Zelk Quennet"},
        {Product::unsupported, 0x02C3A12001801234, "SORN Evaluation Board"},
    };
    for (const auto& c : cases) {
        auto mixer = make_mixer(c.product, 0x1234);
        EXPECT_EQ(mixer->guid(), c.guid);
        const fw::NodeInfo info = mixer->info();
        EXPECT_EQ(info.guid, c.guid);
        EXPECT_EQ(info.vendor_id, 0x02C3A1u);
        EXPECT_EQ(info.model_name, c.model);
        EXPECT_EQ(info.vendor_name, "TARV Technologies Inc.");
    }
}

TEST(SornMixerProducts, ParsesProductNames)
{
    struct Case {
        const char* text;
        bool valid;
        Product product;
        AudioInput input;
        bool dualWire = false;
        bool midi = true;
    };
    // The suffixes are accepted only in the order +loopback, +dual-wire, +no-midi, each at most
    // once, after an exact lowercase product word. "unsupported" cannot be named here even though
    // make_mixer builds it.
    const Case cases[] = {
        {"zelk-i", true, Product::zelk_i_mixer, AudioInput::signal},
        {"quennet", true, Product::zelk_quennet, AudioInput::signal},
        {"zelk-i+loopback", true, Product::zelk_i_mixer, AudioInput::loopback},
        {"quennet+loopback", true, Product::zelk_quennet, AudioInput::loopback},
        {"", false, {}, {}},
        {"Zelk-i", false, {}, {}},
        {"zelk", false, {}, {}},
        {"+loopback", false, {}, {}},
        {"quennet+", false, {}, {}},
        {"zelk-i+loopback+loopback", false, {}, {}},
        {"zelk-i+loopback+dual-wire", true, Product::zelk_i_mixer, AudioInput::loopback, true},
        {"quennet+dual-wire", true, Product::zelk_quennet, AudioInput::signal, true},
        {"zelk-i+dual-wire+loopback", false, {}, {}},
        {"+dual-wire", false, {}, {}},
        {"unsupported", false, {}, {}},
        {"quennet+no-midi", true, Product::zelk_quennet, AudioInput::signal, false, false},
        {"zelk-i+loopback+dual-wire+no-midi", true, Product::zelk_i_mixer, AudioInput::loopback, true, false},
        {"zelk-i+no-midi+loopback", false, {}, {}},
    };
    for (const auto& c : cases) {
        const auto spec = parse_mixer_spec(c.text);
        ASSERT_EQ(spec.has_value(), c.valid) << c.text;
        if (!spec)
            continue;
        EXPECT_EQ(spec->product, c.product) << c.text;
        EXPECT_EQ(spec->audio_input, c.input) << c.text;
        EXPECT_EQ(spec->dual_wire, c.dualWire) << c.text;
        EXPECT_EQ(spec->midi, c.midi) << c.text;
        const auto mixer = make_mixer(*spec, 1);
        EXPECT_EQ(mixer->audio_input(), c.input) << c.text;
        uint32_t midiPorts = 0;
        // MIDI ports are summed over both directions, so midi means at least one port on any
        // stream, and no-midi means none at all.
        for (const auto* streams : {&mixer->profile().tx_streams, &mixer->profile().rx_streams})
            for (const StreamProfile& stream : *streams)
                midiPorts += stream.midi_ports;
        EXPECT_EQ(midiPorts > 0, c.midi) << c.text;
    }
}

// --- Register-content variants ---

struct VariantCase {
    const char* name;
    MixerKnobs knobs;
    uint32_t byte_offset;
    std::vector<uint32_t> expected;
};

// Prints only the case name in test output instead of the whole struct.
void PrintTo(const VariantCase& c, std::ostream* os)
{
    *os << c.name;
}

class SornMixerVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(SornMixerVariants, PublishesTheIntendedRegisters)
{
    const VariantCase& c = GetParam();
    // Every variant changes the zelk-i mixer, so offsets match the layout in the literal tests
    // above.
    auto mixer = make_mixer(Product::zelk_i_mixer, 1, c.knobs);
    EXPECT_THAT(read_quadlets(*mixer, c.byte_offset, c.expected.size()), ElementsAreArray(c.expected));
}

// A captureless lambda converts to this function pointer; it changes one field of
// default-constructed knobs.
MixerKnobs knobs_with(void (*set)(MixerKnobs&))
{
    MixerKnobs knobs;
    set(knobs);
    return knobs;
}

// tx_count_three makes the TX section size 2 + 3 × 70 = 212 quadlets. The past-window variants put
// a section offset of 0x1000 quadlets (byte 0x4000) in the table. never_locks clears both status
// words but keeps the 48000 rate.
const VariantCase kVariants[] = {
    // 25 quadlets: the section ends after the version; capabilities, names and vendor fields are 0.
    {"global25_size", knobs_with([](MixerKnobs& k) { k.global_section_quadlets = 25; }), 0x04, {25}},
    {"global25_version_kept", knobs_with([](MixerKnobs& k) { k.global_section_quadlets = 25; }), 0x88, {0x01000B00}},
    {"global25_no_capabilities", knobs_with([](MixerKnobs& k) { k.global_section_quadlets = 25; }), 0x8C, {0, 0}},
    {"global25_no_vendor_fields", knobs_with([](MixerKnobs& k) { k.global_section_quadlets = 25; }), 0x190,
     {0, 0, 0, 0, 0}},
    // 26 quadlets: capabilities present, names empty.
    {"global26_capabilities", knobs_with([](MixerKnobs& k) { k.global_section_quadlets = 26; }), 0x04, {26}},
    {"global26_names_empty", knobs_with([](MixerKnobs& k) { k.global_section_quadlets = 26; }), 0x8C,
     {0x11A1007F, 0}},
    {"tx_count_three", knobs_with([](MixerKnobs& k) { k.tx_count_three = true; }), 0x1A4, {3, 70}},
    {"tx_count_three_section_size", knobs_with([](MixerKnobs& k) { k.tx_count_three = true; }), 0x0C, {2 + 3 * 70}},
    {"rx_count_five", knobs_with([](MixerKnobs& k) { k.rx_count_five = true; }), 0x3DC, {5, 70}},
    {"global_past_window", knobs_with([](MixerKnobs& k) { k.section_past_window = SectionPastWindow::global; }), 0x00,
     {0x1000, 95, 0x69}},
    {"tx_past_window", knobs_with([](MixerKnobs& k) { k.section_past_window = SectionPastWindow::tx; }), 0x08,
     {0x1000}},
    {"rx_past_window", knobs_with([](MixerKnobs& k) { k.section_past_window = SectionPastWindow::rx; }), 0x10,
     {0x1000}},
    // TX entry 0: 65 audio channels, 9 MIDI ports; RX entry 0 likewise.
    {"tx_counts_above_tables", knobs_with([](MixerKnobs& k) { k.counts_above_tables = true; }), 0x1B0, {65, 9}},
    {"rx_counts_above_tables", knobs_with([](MixerKnobs& k) { k.counts_above_tables = true; }), 0x3EC, {65, 9}},
    {"version", knobs_with([](MixerKnobs& k) { k.version = 0x01000AFF; }), 0x88, {0x01000AFF}},
    {"owned_by_other_host", knobs_with([](MixerKnobs& k) { k.owned_by_other_host = true; }), 0x28,
     {0xFFFEFFFF, 0xF0000400}},
    {"never_locks_status", knobs_with([](MixerKnobs& k) { k.never_locks = true; }), 0x7C, {0, 0, 48000}},
};

INSTANTIATE_TEST_SUITE_P(Knobs, SornMixerVariants, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SornMixerVariants, SectionPastWindowCannotBeRead)
{
    MixerKnobs knobs;
    knobs.section_past_window = SectionPastWindow::global;
    auto mixer = make_mixer(Product::zelk_i_mixer, 1, knobs);
    // 0x17C = 380 bytes = 95 quadlets, the whole global section, read at byte 0x4000.
    uint8_t bytes[0x17C] = {};
    const uint32_t offset = 4 * read_quadlet(*mixer, 0x00);
    EXPECT_EQ(mixer->read_block(kHostNodeId, register_address(offset), bytes, sizeof bytes), fw::RCode::address_error);
}

TEST(SornMixerVariants, LongChannelNameHas32Characters)
{
    MixerKnobs knobs;
    knobs.long_channel_name = true;
    auto mixer = make_mixer(Product::zelk_i_mixer, 1, knobs);
    const auto streams = read_streams(*mixer, true);
    ASSERT_EQ(streams.size(), 1u);
    // The first name has 32 characters, one above the 31 HostReadsTheProfile allows. The second
    // name is still correct, so the split stayed in step after the long name.
    ASSERT_EQ(streams[0].names.size(), 10u);
    EXPECT_EQ(streams[0].names[0].size(), 32u);
    EXPECT_EQ(streams[0].names[1], "Mic 2");
}

} // namespace
} // namespace sim::test
