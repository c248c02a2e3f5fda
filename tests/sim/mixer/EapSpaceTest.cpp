// The EAP space of a simulated mixer, as the control panel's EAP device uses it: the section
// table and capabilities it probes, the command handshake, coefficients, peaks, routers and
// stream configurations per rate mode; and that only EAP products answer the window at all.

#include "FakeBusPort.h"
#include "LoaderWire.h"

#include <sim/mixer/EapMap.h>
#include <sim/mixer/MixerFactory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Offsets in the mixer's register space. kCurrentConfig begins the per-rate-mode configuration
// blocks, 0x2000 bytes apart.
constexpr uint32_t kEap = 0x200000;
constexpr uint32_t kCapability = kEap + 0x80;
constexpr uint32_t kCommand = kEap + 0x90;
constexpr uint32_t kMixer = kEap + 0x100;
constexpr uint32_t kPeak = kEap + 0x600;
constexpr uint32_t kNewRouting = kEap + 0x800;
constexpr uint32_t kNewStreamConfig = kEap + 0xC00;
constexpr uint32_t kCurrentConfig = kEap + 0x2000;

// Bits 16 to 18 of a command select the rate modes and the low bits select the command. Tests set
// bit 31 to execute.
constexpr uint32_t kRateLow = 0x10000, kRateMid = 0x20000, kRateHigh = 0x40000;
constexpr uint32_t kLoadRouter = 1, kLoadRouterStreamConfig = 3, kStoreFlash = 5;

class EapSpaceTest : public ::testing::Test {
protected:
    // Replacing the unique_ptr destroys the mixer of an earlier plug in the same test. Every mixer
    // attaches to the fixture's one port.
    void plug(const MixerKnobs& knobs = {}, Product product = Product::zelk_i_mixer)
    {
        mixer = make_mixer(product, 7, knobs);
        mixer->attached(port);
    }

    // Reads the router block of a rate mode as the panel does: capability + 1 quadlets.
    std::vector<uint32_t> current_router(uint32_t mode, uint32_t quadlets)
    {
        // In each rate mode's block the router comes first (count, then entries) and the stream
        // configuration starts 0x1000 bytes in.
        return read_quadlets(*mixer, kCurrentConfig + mode * 0x2000, quadlets);
    }

    std::vector<uint32_t> current_streams(uint32_t mode, uint32_t quadlets)
    {
        return read_quadlets(*mixer, kCurrentConfig + mode * 0x2000 + 0x1000, quadlets);
    }

    FakeBusPort port;
    std::unique_ptr<SornMixer> mixer;
};

TEST_F(EapSpaceTest, SectionTableAndCapabilities)
{
    plug();
    // A nonzero application offset is what makes the section table 18 quadlets long, nine
    // offset/size pairs.
    EXPECT_EQ(read_quadlet(*mixer, kEap + 0x40), 0x2008u) << "application offset: not 0, so the table has 18";
    EXPECT_THAT(read_quadlets(*mixer, kEap, 18),
                ElementsAre(0x20, 4, 0x24, 2, 0x40, 289, 0x180, 128, 0x200, 129, 0x300, 404, 0x800, 0x1800, 0x2000,
                            8, 0x2008, 4));
    // Router: 128 entries, present, writable. Mixer: 16 outputs x 18 inputs. General: 4 RX, 2 TX,
    // dynamic stream configuration.
    EXPECT_THAT(read_quadlets(*mixer, kCapability, 4), ElementsAre(0x00800001, 0x10120001, 0x00000421, 0));

    // Every rate mode starts with the shipped router (32 entries) and the product's streams.
    for (uint32_t mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        // 129 quadlets are the count plus 128 entries. The shipped count is 32, so entry 33, the
        // first past it, reads 0.
        const std::vector<uint32_t> router = current_router(mode, 129);
        EXPECT_EQ(router[0], 32u);
        EXPECT_EQ(router[1], 0x2000u) << "mixer input 0 from Mic 1";
        EXPECT_EQ(router[33], 0u);
        // Two header quadlets followed by two stream entries of 67 quadlets each.
        const std::vector<uint32_t> streams = current_streams(mode, 2 + 2 * 67);
        EXPECT_THAT(std::vector<uint32_t>(streams.begin(), streams.begin() + 5),
                    ElementsAre(1, 1, 10, 1, 0x2063694D /* "Mic " */));
    }
    // The shipped mixers are at unity: mixer 0 in rows 0/1, mixer 1 in rows 2/3, channels 0-9.
    const std::vector<uint32_t> row3 = read_quadlets(*mixer, kMixer + 4 + 3 * 18 * 4, 18);
    EXPECT_EQ(row3[9], 0x4000u);
    EXPECT_EQ(row3[10], 0u);
    EXPECT_THAT(read_quadlets(*mixer, kEap + 0x8000, 8), ElementsAre(12, 0, 0, 0, 2, 0, 0, 0));
}

TEST_F(EapSpaceTest, CoefficientsAreWrittenAndReadBackDirectly)
{
    plug();
    std::vector<uint32_t> row(16);
    for (uint32_t i = 0; i < 16; ++i)
        row[i] = 0x1000 + i;
    // coefficient(input 0, output 3) at mixer + 4 + 3 x 18 x 4
    EXPECT_EQ(write_quadlets(*mixer, kMixer + 4 + 3 * 18 * 4, row), fw::RCode::complete);
    EXPECT_THAT(read_quadlets(*mixer, kMixer + 4 + 3 * 18 * 4, 16), ElementsAreArray(row));
    EXPECT_EQ(mixer->eap()->coefficient(15, 3), 0x100Fu);
    EXPECT_EQ(mixer->eap()->coefficient(16, 3), 0u);

    // The saturation word at kMixer shows what the chip sets but refuses writes with type_error.
    mixer->eap()->set_saturation(0x3);
    EXPECT_EQ(read_quadlet(*mixer, kMixer), 0x3u);
    EXPECT_EQ(write_quadlets(*mixer, kMixer, {0}), fw::RCode::type_error) << "saturation is the chip's";
}

TEST_F(EapSpaceTest, PeaksMoveOrStayWherePinned)
{
    plug();
    // A peak is stored in bits 16 to 27, so 0x123 reads as 0x01230000. A pinned peak holds while
    // the others change over 250 ms, and release_peaks lets it move again.
    mixer->eap()->set_peak(5, 0x123);
    std::vector<uint32_t> first = read_quadlets(*mixer, kPeak, 34);
    EXPECT_EQ(first[5], 0x01230000u);
    port.advance_ms(250);
    std::vector<uint32_t> later = read_quadlets(*mixer, kPeak, 34);
    EXPECT_EQ(later[5], 0x01230000u);
    EXPECT_NE(first, later);
    for (uint32_t value : later)
        EXPECT_EQ(value & ~0x0FFF0000u, 0u) << "the level lives in bits 16-27";
    mixer->eap()->release_peaks();
    EXPECT_NE(read_quadlets(*mixer, kPeak, 34)[5], 0x01230000u);
}

TEST_F(EapSpaceTest, LoadRouterGoesToTheFlaggedRateModesAndClearsExecute)
{
    plug();
    const std::vector<uint32_t> before_mid = current_router(1, 129);
    // The new routing is a count of 3 and three entries. Executing with the low and high rate
    // flags loads it into modes 0 and 2. The command word keeps its flags but loses bit 31, and
    // the return value reads 0.
    EXPECT_EQ(write_quadlets(*mixer, kNewRouting, {3, 0x40b0, 0x41b1, 0x2000}), fw::RCode::complete);
    EXPECT_EQ(write_quadlets(*mixer, kCommand, {0x80000000 | kRateLow | kRateHigh | kLoadRouter}), fw::RCode::complete);
    EXPECT_THAT(read_quadlets(*mixer, kCommand, 2), ElementsAre(kRateLow | kRateHigh | kLoadRouter, 0));

    for (uint32_t mode : {0u, 2u}) {
        const std::vector<uint32_t> router = current_router(mode, 129);
        EXPECT_THAT(std::vector<uint32_t>(router.begin(), router.begin() + 5), ElementsAre(3, 0x40b0, 0x41b1, 0x2000, 0))
            << "mode " << mode << ": entries past the new count are cleared";
    }
    // The mid rate mode was not flagged, so its router is unchanged.
    EXPECT_EQ(current_router(1, 129), before_mid);
    EXPECT_EQ(mixer->eap()->router(2), (std::vector<uint32_t> {3, 0x40b0, 0x41b1, 0x2000}));
}

TEST_F(EapSpaceTest, StreamConfigIsStoredPerRateMode)
{
    plug();
    // Header {1, 2} followed by three 67-quadlet stream entries, 203 quadlets in all.
    std::vector<uint32_t> block {1, 2};
    for (uint32_t entry = 0; entry < 3; ++entry) {
        std::vector<uint32_t> stream(67, 0);
        stream[0] = 2 + entry;
        stream[1] = entry == 0;
        stream[2] = 0x5C4C5F4E; // "N_L\"
        block.insert(block.end(), stream.begin(), stream.end());
    }
    write_quadlets(*mixer, kNewRouting, {1, 0x2000});
    write_quadlets(*mixer, kNewStreamConfig, block);
    const std::vector<uint32_t> low_before = current_streams(0, 2 + 2 * 67);
    // Loading the router and stream configuration with only the mid flag writes both into mode 1
    // and leaves the low and high modes as they were.
    EXPECT_EQ(write_quadlets(*mixer, kCommand, {0x80000000 | kRateMid | kLoadRouterStreamConfig}),
              fw::RCode::complete);
    EXPECT_EQ(read_quadlet(*mixer, kCommand), kRateMid | kLoadRouterStreamConfig);

    EXPECT_EQ(current_streams(1, uint32_t(block.size())), block);
    EXPECT_EQ(mixer->eap()->stream_config(1), block);
    EXPECT_THAT(current_router(1, 3), ElementsAre(1, 0x2000, 0)) << "the new routing is loaded with it";
    EXPECT_EQ(current_streams(0, 2 + 2 * 67), low_before);
    EXPECT_EQ(current_router(2, 1)[0], 32u);

    // Beyond the capabilities: refused with a return value, nothing loaded, the bit still cleared.
    write_quadlets(*mixer, kNewStreamConfig, {3, 0});
    write_quadlets(*mixer, kCommand, {0x80000000 | kRateLow | kLoadRouterStreamConfig});
    EXPECT_THAT(read_quadlets(*mixer, kCommand, 2), ElementsAre(kRateLow | kLoadRouterStreamConfig, 3));
    EXPECT_EQ(current_streams(0, 2 + 2 * 67), low_before);
    write_quadlets(*mixer, kNewRouting, {129});
    write_quadlets(*mixer, kCommand, {0x80000000 | kRateLow | kLoadRouter});
    EXPECT_THAT(read_quadlets(*mixer, kCommand, 2), ElementsAre(kRateLow | kLoadRouter, 2));
    EXPECT_EQ(current_router(0, 1)[0], 32u);
    write_quadlets(*mixer, kCommand, {0x80000000 | 7});
    EXPECT_THAT(read_quadlets(*mixer, kCommand, 2), ElementsAre(7, 1));
}

TEST_F(EapSpaceTest, ChipOwnedSectionsAreReadOnly)
{
    plug();
    const struct {
        const char* name;
        uint32_t offset;
    } cases[] = {
        {"section table", kEap},
        {"capability", kCapability},
        {"command return value", kCommand + 4},
        {"peak", kPeak},
        {"current configuration", kCurrentConfig},
    };
    // Writing a quadlet to any section the chip owns answers type_error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_quadlets(*mixer, c.offset, {1}), fw::RCode::type_error);
    }
    // The largest reads and writes the panel makes.
    std::vector<uint8_t> bytes(3084);
    EXPECT_EQ(mixer->read_block(kHostNodeId, register_address(kCurrentConfig), bytes.data(), bytes.size()),
              fw::RCode::complete);
    bytes.assign(1616, 0);
    EXPECT_EQ(mixer->write_block(kHostNodeId, register_address(kNewStreamConfig), bytes.data(), bytes.size()),
              fw::RCode::complete);
    EXPECT_EQ(mixer->read_block(kHostNodeId, register_address(kEap + 0x10000), bytes.data(), 4),
              fw::RCode::address_error);
}

TEST_F(EapSpaceTest, DelayedAndSilentCommands)
{
    MixerKnobs knobs;
    knobs.eap_command_delay_ms = 50;
    plug(knobs);
    // With a 50 ms delay, bit 31 is still set at 49 ms. The store-flash command written meanwhile
    // is dropped, so only the first command runs, at 50 ms.
    write_quadlets(*mixer, kCommand, {0x80000000 | kRateLow | kLoadRouter});
    port.advance_ms(49);
    EXPECT_EQ(read_quadlet(*mixer, kCommand), 0x80000000 | kRateLow | kLoadRouter);
    // A command written while one runs is ignored.
    write_quadlets(*mixer, kCommand, {0x80000000 | kStoreFlash});
    port.advance_ms(1);
    EXPECT_EQ(read_quadlet(*mixer, kCommand), kRateLow | kLoadRouter);
    EXPECT_THAT(mixer->eap()->executed_commands(), ElementsAre(0x80000000 | kRateLow | kLoadRouter));

    knobs = {};
    knobs.eap_silent = true;
    // A silent EAP never runs the command, so bit 31 stays set even after a second.
    plug(knobs);
    write_quadlets(*mixer, kCommand, {0x80000000 | kRateLow | kLoadRouter});
    port.advance_ms(1000);
    EXPECT_EQ(read_quadlet(*mixer, kCommand), 0x80000000 | kRateLow | kLoadRouter);
    EXPECT_TRUE(mixer->eap()->executed_commands().empty());
}

TEST_F(EapSpaceTest, FirmwareResetRestoresWhatWasStoredToFlash)
{
    plug();
    const uint32_t coefficient_0_0 = kMixer + 4;
    // Coefficient 0x2000 is stored to flash, then changed to 0x7000 and a new router is loaded.
    // The loader's reset asks the port for one bus reset and brings back the flashed coefficient,
    // the shipped 32-entry router and a zero command word.
    write_quadlets(*mixer, coefficient_0_0, {0x2000});
    write_quadlets(*mixer, kCommand, {0x80000000 | kStoreFlash});
    write_quadlets(*mixer, coefficient_0_0, {0x7000});
    write_quadlets(*mixer, kNewRouting, {1, 0x1234});
    write_quadlets(*mixer, kCommand, {0x80000000 | kRateLow | kLoadRouter});

    write_quadlets(*mixer, kLoaderOpcode, {kExecute | kReset});
    EXPECT_EQ(port.bus_reset_requests, 1);
    EXPECT_EQ(read_quadlet(*mixer, coefficient_0_0), 0x2000u);
    EXPECT_EQ(current_router(0, 1)[0], 32u);
    EXPECT_EQ(read_quadlet(*mixer, kCommand), 0u);
}

TEST_F(EapSpaceTest, OnlyEapProductsAnswerTheWindow)
{
    struct Case {
        const char* name;
        uint32_t vendor_id;
        uint32_t product_id;
        bool eap;
    };
    // Only products 6 and 4 of vendor 0x02C3A1 get an EAP, its flash defaults, and answers at
    // 0xFFFFE0200000. The others answer address_error there, while the loader window at
    // 0xFFFFE0100000 completes for all of them.
    const Case cases[] = {
        {"Zelk-i Mixer (product 6)", 0x02C3A1, 6, true},
        {"product 4", 0x02C3A1, 4, true},
        {"Quennet (product 7)", 0x02C3A1, 7, false},
        {"product 5", 0x02C3A1, 5, false},
        {"another vendor, product 6", 0x02C3A2, 6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MixerProfile profile = profile_for(Product::zelk_i_mixer);
        profile.vendor_id = c.vendor_id;
        profile.product_id = c.product_id;
        auto device = SornMixer::create(profile, make_guid(profile, 1));
        device->attached(port);
        EXPECT_EQ(device->eap() != nullptr, c.eap);
        std::vector<uint8_t> bytes(72);
        const fw::RCode expected = c.eap ? fw::RCode::complete : fw::RCode::address_error;
        EXPECT_EQ(device->read_block(kHostNodeId, 0xFFFFE0200000, bytes.data(), bytes.size()), expected);
        EXPECT_EQ(device->write_block(kHostNodeId, 0xFFFFE0200090, bytes.data(), 4), expected);
        EXPECT_EQ(device->firmware_loader().flash().find("eap_defaults") != nullptr, c.eap);
        // The loader is there either way.
        EXPECT_EQ(device->read_block(kHostNodeId, 0xFFFFE0100000, bytes.data(), bytes.size()), fw::RCode::complete);
        device->detached();
    }
    // Built through make_mixer, the Quennet product has no EAP either.
    plug({}, Product::zelk_quennet);
    EXPECT_EQ(mixer->eap(), nullptr);
}

} // namespace
} // namespace sim::test
