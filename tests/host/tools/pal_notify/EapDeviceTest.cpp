// krel::sorn::eap_device against a simulated mixer's EAP space: the probe, coefficient, peak and
// saturation access, router and stream-configuration loads per rate mode with unchanged rows
// skipped, a device that never finishes a command, and devices without EAP.

#include <KitDeviceFixture.h>
#include <sorn_eap_device.h>

#include <sim/mixer/EapMap.h>
#include <sim/mixer/SornMixer.h>

#include <atomic>
#include <thread>

namespace kit_test {
namespace {

using namespace krel::sorn;

class EapDeviceTest : public KitDeviceFixture {
protected:
    // probe_eap is what decides eap(), so each test calls it before touching the device.
    std::unique_ptr<eap_device> probe(krel::uint64 guid)
    {
        auto dev = open<eap_device>(guid);
        dev->probe_eap(guid);
        return dev;
    }
    // Reads the commands the simulated EAP has run, from inside with_mixer's callback.
    std::vector<uint32_t> executed(krel::uint64 guid)
    {
        std::vector<uint32_t> commands;
        m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { commands = mixer.eap()->executed_commands(); });
        return commands;
    }
    // The router block loaded into rate mode `mode` (0 low, as used below).
    std::vector<uint32_t> router(krel::uint64 guid, uint32_t mode)
    {
        std::vector<uint32_t> block;
        m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { block = mixer.eap()->router(mode); });
        return block;
    }
};

// A router block with room for 256 entries: `count` entries derived from `seed`.
std::vector<krel::uint32> router_block(krel::uint32 count, krel::uint32 seed)
{
    // Word 0 is the count and up to 256 entries follow. Entry i is (seed << 8) | i, so with seed 1
    // entry 2 is 0x102, and blocks of different seeds differ in every entry.
    std::vector<krel::uint32> block(257, 0);
    block[0] = count;
    for (krel::uint32 i = 0; i < count; ++i)
        block[1 + i] = (seed << 8) | i;
    return block;
}

// A stream configuration block with 1 transmit and 1 receive entry.
std::vector<krel::uint32> stream_block(krel::uint32 seed)
{
    // Words 0 and 1 are the transmit and receive counts, and 2 * 67 words of entries follow. With
    // seed 2, word 2 is 2002.
    std::vector<krel::uint32> block(eap_device::kStreamCacheBytes / 4, 0);
    block[0] = 1;
    block[1] = 1;
    for (krel::uint32 i = 2; i < 2 + 2 * 67; ++i)
        block[i] = seed * 1000 + i;
    return block;
}

TEST_F(EapDeviceTest, ProbeReadsTheCapabilities)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = probe(guid);
    ASSERT_TRUE(dev->eap());
    EXPECT_EQ(dev->capabilities()[0], sim::eap::kRouterCapability);
    EXPECT_EQ(dev->router_entries(), sim::eap::kRouterEntries);
    EXPECT_EQ(dev->mixer_inputs(), sim::eap::kMixerInputs);
    EXPECT_EQ(dev->mixer_outputs(), sim::eap::kMixerOutputs);
    EXPECT_EQ(dev->max_tx_streams(), sim::eap::kMaxTxStreams);
    EXPECT_EQ(dev->max_rx_streams(), sim::eap::kMaxRxStreams);

    // The same chip behind a GUID of vendor 0x02C3A1 and product 5 gets no EAP.
    const krel::uint64 product5 = (guid & ~(krel::uint64(0x3FF) << 22)) | (krel::uint64(5) << 22);
    // A device already probed loses eap() when probed again with a GUID that does not qualify, so
    // the earlier result is not kept.
    dev->probe_eap(product5);
    EXPECT_FALSE(dev->eap());
}

TEST_F(EapDeviceTest, MixerWritesReachTheDeviceAndSkipUnchangedRows)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = probe(guid);
    // mixer_write(input, output, values, n) writes inputs input..input+n-1 of one output. The
    // check below reads coefficient(i, 3) for i from 0 to 17.
    std::vector<krel::uint32> row(18);
    for (krel::uint32 i = 0; i < 18; ++i)
        row[i] = 0x1000 + i;

    ZelkFireWireLibResetCallCounts();
    dev->mixer_write(0, 3, row.data(), 18);
    // All 18 coefficients go out as one Write.
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 1u);
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) {
        for (krel::uint32 i = 0; i < 18; ++i)
            EXPECT_EQ(mixer.eap()->coefficient(i, 3), row[i]) << i;
    });
    // Unchanged, outside the inputs, outside the outputs: nothing on the bus.
    dev->mixer_write(0, 3, row.data(), 18);
    // Starting at input 1, 18 values run past the inputs, and output 16 is past the outputs; both
    // are dropped whole. 0x1002 is already input 2's value, so it is skipped.
    dev->mixer_write(1, 3, row.data(), 18);
    dev->mixer_write(0, 16, row.data(), 1);
    dev->mixer_write(2, 3, 0x1002);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 1u);
    // 0x4000 differs from the cached 0x1002 and costs exactly one Write.
    dev->mixer_write(2, 3, 0x4000);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 2u);
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { EXPECT_EQ(mixer.eap()->coefficient(2, 3), 0x4000u); });
}

TEST_F(EapDeviceTest, PeaksAndSaturationComeFromTheDevice)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = probe(guid);
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) {
        mixer.eap()->set_peak(5, 1234);
        mixer.eap()->set_peak(6, 4095);
        mixer.eap()->set_saturation(0x6);
    });
    krel::uint32 peaks[2] = { 7, 7 };
    // Two peaks from entry 5 on: 5 and 6.
    dev->peak_read(5, peaks, 2);
    EXPECT_EQ(peaks[0], 1234u);
    EXPECT_EQ(peaks[1], 4095u);
    EXPECT_EQ(dev->saturation_read(), 0x6u);

    krel::uint32 untouched[2] = { 7, 7 };
    // Two peaks starting at the last router entry would run past it, so nothing is read and the
    // buffer keeps its 7s.
    dev->peak_read(sim::eap::kRouterEntries - 1, untouched, 2);
    EXPECT_EQ(untouched[0], 7u);
    EXPECT_EQ(untouched[1], 7u);
}

TEST_F(EapDeviceTest, RouterLoadsOnlyTheRateModesThatDiffer)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = probe(guid);
    const std::vector<krel::uint32> block = router_block(20, 1);
    const size_t before = executed(guid).size();

    dev->router_write(block.data(), EAP_RATE_MID);
    // Mid already holds this block, so the second load carries only low and high. Commands are
    // compared with their top bit masked off.
    dev->router_write(block.data(), EAP_RATE_LOW | EAP_RATE_MID | EAP_RATE_HIGH);
    std::vector<uint32_t> commands = executed(guid);
    ASSERT_EQ(commands.size(), before + 2);
    EXPECT_EQ(commands[before] & 0x7FFFFFFF, EAP_RATE_MID | EAP_OP_LOAD_ROUTER);
    EXPECT_EQ(commands[before + 1] & 0x7FFFFFFF, EAP_RATE_LOW | EAP_RATE_HIGH | EAP_OP_LOAD_ROUTER);
    for (uint32_t mode = 0; mode < 3; ++mode) {
        const std::vector<uint32_t> loaded = router(guid, mode);
        // 21 words: the count and its 20 entries.
        ASSERT_GE(loaded.size(), 21u);
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + 21, loaded.begin())) << mode;
    }
    // Equal to all three caches: nothing sent.
    ZelkFireWireLibResetCallCounts();
    // EAP_OP_EXECUTE in the mode word does not force a load when every selected cache matches.
    dev->router_write(block.data(), EAP_OP_EXECUTE | EAP_RATE_LOW | EAP_RATE_MID | EAP_RATE_HIGH);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 0u);
    EXPECT_EQ(executed(guid).size(), before + 2);

    // More entries than the device's router or than a caller's block: nothing either.
    const std::vector<krel::uint32> too_long = router_block(sim::eap::kRouterEntries + 1, 2);
    // This block's count, kRouterEntries + 1, is more than the device's router holds.
    dev->router_write(too_long.data(), EAP_RATE_LOW);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 0u);
}

TEST_F(EapDeviceTest, StreamConfigurationFollowsEachLoadAndInvalidatesTheRouterCache)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = probe(guid);
    const std::vector<krel::uint32> router_a = router_block(16, 3);
    // Loads router_a into low, so the router cache holds it before the stream loads.
    dev->router_write(router_a.data(), EAP_RATE_LOW);
    const size_t before = executed(guid).size();

    const std::vector<krel::uint32> a = stream_block(1);
    const std::vector<krel::uint32> b = stream_block(2);
    dev->stream_config_write(a.data(), EAP_RATE_LOW);
    dev->stream_config_write(b.data(), EAP_RATE_LOW);
    dev->stream_config_write(a.data(), EAP_RATE_LOW);
    // Blocks a, b, a, a give three loads: a load is skipped only when its block equals the one
    // just loaded.
    dev->stream_config_write(a.data(), EAP_RATE_LOW); // unchanged: skipped
    std::vector<uint32_t> commands = executed(guid);
    ASSERT_EQ(commands.size(), before + 3);
    for (size_t i = before; i < commands.size(); ++i)
        EXPECT_EQ(commands[i] & 0x7FFFFFFF, EAP_RATE_LOW | EAP_OP_LOAD_ROUTER_STREAM_CONFIG);
    std::vector<uint32_t> loaded;
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { loaded = mixer.eap()->stream_config(0); });
    ASSERT_GE(loaded.size(), 2u + 2 * 67);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 2 + 2 * 67, loaded.begin()));

    // The loads also took whatever the new-routing section held: the router the panel means is
    // sent again rather than trusted to the cache.
    dev->router_write(router_a.data(), EAP_RATE_LOW);
    // router_a is sent again although it matches what was cached: the stream loads dropped the
    // router cache.
    EXPECT_EQ(executed(guid).size(), before + 4);
    const std::vector<uint32_t> current = router(guid, 0);
    EXPECT_TRUE(std::equal(router_a.begin(), router_a.begin() + 17, current.begin()));

    // More streams than the caches hold: nothing.
    std::vector<krel::uint32> too_many = stream_block(3);
    // A transmit count of 3 is more than the block's room of one transmit and one receive entry,
    // so no command is sent.
    too_many[0] = 3;
    dev->stream_config_write(too_many.data(), EAP_RATE_LOW);
    EXPECT_EQ(executed(guid).size(), before + 4);
}

TEST_F(EapDeviceTest, ADeviceThatNeverFinishesLeavesTheCachesAlone)
{
    sim::MixerKnobs knobs;
    // The simulated mixer never finishes a command.
    knobs.eap_silent = true;
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer, knobs);
    auto dev = probe(guid);
    // The command waits poll without sleeping: move the kit's clock from another thread.
    std::atomic<bool> done { false };
    // Each pass advances the kit's clock 1000 microseconds, so polling loops reach their timeouts
    // without real waiting. It runs until done is set, just before join.
    std::thread pusher([&] {
        while (!done) {
            m_clock.advance(1000);
            std::this_thread::yield();
        }
    });
    const std::vector<krel::uint32> block = router_block(8, 4);
    // Waiting for completion throws xptn_eap_timeout.
    EXPECT_THROW(dev->executeOpcode(EAP_OP_STORE_FLASH, true), xptn_eap_timeout);
    const krel::uint64 start = m_clock.microseconds();
    // router_write does not throw here, but it spends more than kEAP_CMD_TIMEOUT * 1000
    // microseconds of the kit's clock waiting.
    dev->router_write(block.data(), EAP_RATE_LOW);
    EXPECT_GT(m_clock.microseconds() - start, krel::uint64(kEAP_CMD_TIMEOUT) * 1000);
    // Not cached: the same block is tried again (and the device is still busy).
    ZelkFireWireLibResetCallCounts();
    dev->router_write(block.data(), EAP_RATE_LOW);
    // Reads on the bus show the block was tried again, so the failed load left no cache entry.
    EXPECT_GT(ZelkFireWireLibCallCount("Read"), 0u);
    done = true;
    pusher.join();
}

TEST_F(EapDeviceTest, DevicesWithoutEapAreLeftAlone)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_quennet);
    // The counts are reset before the probe, so the probe itself must read nothing either.
    ZelkFireWireLibResetCallCounts();
    auto dev = probe(guid);
    EXPECT_FALSE(dev->eap());
    const std::vector<krel::uint32> block = router_block(8, 5);
    const std::vector<krel::uint32> streams = stream_block(5);
    krel::uint32 peaks[2] = { 9, 9 };
    dev->mixer_write(0, 0, 0x4000);
    dev->router_write(block.data(), EAP_RATE_ALL);
    dev->stream_config_write(streams.data(), EAP_RATE_ALL);
    dev->peak_read(0, peaks, 2);
    // On a device without EAP every call below returns without touching the bus: executeOpcode
    // does not throw, saturation reads 0, and peaks keep their 9s.
    dev->executeOpcode(EAP_OP_STORE_FLASH, true);
    dev->application_write(0, 1);
    EXPECT_EQ(dev->saturation_read(), 0u);
    EXPECT_EQ(peaks[0], 9u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Read"), 0u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 0u);
}

} // namespace
} // namespace kit_test
