// The master receive stream when the bus lost cycles (the host held still too long, the sender
// too): the sender's data block counter runs on as if nothing had happened, but no SYT distance is
// taken across the missing cycles, and the engine is told that the stream's timing broke.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SornStreams.h"
#include "SornUtils.h"

namespace {

using namespace krel::sorn;

class BreakCounter final : public SornEngineTimeStamps {
public:
    void TakeTimeStamp(bool, uint64_t) override { }
    uint32_t SampleFramesPerBuffer() const override { return 0; }
    void StreamBroken() override { ++breaks; }
    uint32_t breaks = 0;
};

constexpr uint32_t kPacketsPerGroup = 8;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint16_t kStepTicks = 4096; // 8 frames at 48 kHz

// Every slot a data packet of 8 blocks stamped `cycle`, its SYT `syt_ticks` on the bus's
// 16-cycle circle.
void FillSlot(uint8_t* slot, uint32_t cycle, uint8_t dbc, uint32_t wireDBS, uint32_t blocks, uint32_t syt_ticks,
              uint8_t fdf)
{
    const uint32_t stamp = ((cycle / 8000) & 7) << 13 | (cycle % 8000);
    const uint32_t length = 8 + blocks * wireDBS * 4;
    const uint32_t header = length << 16 | 0x1A0;
    std::memcpy(slot, &stamp, 4);
    std::memcpy(slot + 4, &header, 4);
    const uint32_t ticks = syt_ticks % (16 * 3072);
    const uint16_t syt = static_cast<uint16_t>(((ticks / 3072) << 12) | (ticks % 3072));
    const uint8_t cip[8] = {2, uint8_t(wireDBS), 0, dbc, 0x90, fdf, uint8_t(syt >> 8), uint8_t(syt)};
    std::memcpy(slot + 8, cip, 8);
    std::memset(slot + 16, 0, size_t(blocks) * wireDBS * 4);
}

TEST(ReceiveLostCycles, NoSYTDistanceSpansThemAndTheEngineHearsOfTheBreak)
{
    SornStreamSizes sizes{};
    ASSERT_TRUE(SornComputeStreamSizes(kRate, kChannels, 1, false, &sizes));
    SornStreams streams;
    streams.rate = kRate;
    streams.ResetSYTTracking();
    BreakCounter engine;
    uint32_t errors[4] = {};
    streams.engine = &engine;
    streams.errorCounters = errors;
    streams.engineRunning = true;
    streams.masterReceive = 0;
    streams.receiveCount = 1;

    _SORN_STREAM_STRUCT& s = streams.receive[0];
    s.direction = kSornStreamReceive;
    s.state = kSornStarted;
    s.audioChannels = kChannels;
    s.midiFlag = 1;
    s.dataBlockSize = kChannels + 1;
    s.cip[1] = static_cast<uint8_t>(sizes.wireDBS);
    s.cip[4] = 0x90;
    s.cip[5] = static_cast<uint8_t>(SampleRateToFDF(kRate));
    s.sytInterval = GetSYTIntervalBySampleRate(kRate);
    s.maxDataBlocks = sizes.maxDataBlocks;
    s.blocksPerPacket = sizes.blocksPerPacket;
    s.payloadQuadlets = sizes.payloadQuadlets;
    s.packetsPerGroup = kPacketsPerGroup;
    s.groupCount = 1;
    s.slotCount = kPacketsPerGroup;
    s.expectedDBC = kSornNoDBC;

    std::vector<std::vector<uint8_t>> memory(kPacketsPerGroup, std::vector<uint8_t>(sizes.receiveSlotBytes));
    std::vector<SORN_PACKET_INFO> packets(kPacketsPerGroup);
    for (uint32_t i = 0; i < kPacketsPerGroup; ++i)
        packets[i].slot = memory[i].data();
    ISOCH_GROUP_INFO group{0, packets.data(), 0, nullptr, nullptr, nullptr, &s, 0};
    s.groups = &group;
    s.packets = packets.data();

    // Groups of packets one cycle apart whose SYTs step by the master's 4096 ticks; once the
    // running average holds that step, 1203 cycles go missing (not a whole number of SYT
    // circles), the counter and the SYT steps carrying on from where they were.
    uint8_t dbc = 0;
    uint32_t cycle = 100;
    uint32_t syt = 2 * 3072;
    for (uint32_t g = 0; g < 44; ++g) {
        if (g == 40) {
            cycle += 1203;
            syt += 1203 * 3072;
        }
        for (uint32_t i = 0; i < kPacketsPerGroup; ++i) {
            FillSlot(packets[i].slot, cycle++, dbc, sizes.wireDBS, sizes.blocksPerPacket, syt, s.cip[5]);
            dbc = static_cast<uint8_t>(dbc + sizes.blocksPerPacket);
            syt += kStepTicks;
        }
        group.time = 1'000'000'000ull + uint64_t(cycle) * 125'000;
        streams.ReadFirewireBuffers(&group);
    }

    EXPECT_EQ(errors[kSornRxDBCErrors], 0u) << "the counter ran on";
    EXPECT_EQ(engine.breaks, 1u);
    // Each distance taken is the master's step (the table starts empty).
    for (uint32_t i = 0; i < SornSYTTracking::kTableEntries; ++i) {
        const uint16_t d = streams.syt.distances[i];
        EXPECT_TRUE(d == 0 || d == kStepTicks) << "distance " << i << ": " << d;
    }
    EXPECT_EQ(streams.syt.average, kStepTicks);
}

} // namespace
