// A minute of streaming, in bus time, with the engine running and the master mixer's sample clock
// 100 ppm off the bus clock either way: the host's send stream must follow the master's clock (its
// SYTs paced by the measured distances, not by the bus), so nothing slips and no DBC breaks on
// either side, and the mixer hears data packets at its own clock's rate.

#include "InProcessTransport.h"
#include "RigHostClock.h"
#include "StreamsRig.h"

#include <IOKit/audio/IOAudioTypes.h>
#include <kern/Task.h>
#include <zelk_audio/EngineClient.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>
#include <ostream>
#include <string>

#include "Sorn1394AudioEngine.h"
#include "SornUtils.h"

namespace streamstest {
namespace {

using enginetest::RigHostClock;
using krel::sorn::ioctl::BUS_ERROR;

class RigEnvironment : public ::testing::Environment {
public:
    void TearDown() override { StreamsRig::shutdown(); }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

uint32_t gSerial = 500;
constexpr uint64_t kCyclesPerSecond = 8000;
constexpr uint64_t kSoakCycles = 60 * kCyclesPerSecond;

struct SoakCase {
    const char* name;
    uint32_t clock;
    int32_t ppm;
};

void PrintTo(const SoakCase& c, std::ostream* os) { *os << c.name; }

// What the counters say at one instant (taken with the pump paused, so all of it is of the same
// bus cycle).
struct Snapshot {
    uint64_t cycles;
    BUS_ERROR errors;
    sim::RxStreamStats heard;
    sim::TxStreamStats sent;
    uint32_t loops;
    uint64_t loopTime;
};

class StreamsSoak : public ::testing::TestWithParam<SoakCase> {
protected:
    StreamsRig& rig = StreamsRig::get();

    void TearDown() override
    {
        rig.resume_pump();
        rig.unplug_all();
        EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceCount() == 0 && d.InterfaceReady() == 1; }));
    }

    std::unique_ptr<InProcessTransport> Open(ZelkFireWireAudioEngine* engine)
    {
        kern::Task* task = kern::Task::create(::getpid(), "soak-test");
        IOUserClient* client = nullptr;
        EXPECT_EQ(engine->newUserClient(task, nullptr, 0, &client), kIOReturnSuccess);
        task->release();
        auto* audio = OSDynamicCast(IOAudioEngineUserClient, client);
        return audio ? std::make_unique<InProcessTransport>(audio, true) : nullptr;
    }

    Snapshot Take(sim::SornMixer* mixer, const IOAudioEngineStatus* status)
    {
        rig.pause_pump();
        Snapshot s{};
        s.cycles = rig.cycles_run();
        rig.on_work_loop([&](ZelkFireWire& d) { d.GetAudioErrorCount(&s.errors); });
        s.heard = mixer->streaming().rx_stats(0);
        s.sent = mixer->streaming().tx_stats(0);
        s.loops = status->fCurrentLoopCount;
        s.loopTime = status->fLastLoopTime;
        rig.resume_pump();
        return s;
    }
};

TEST_P(StreamsSoak, SendStreamFollowsTheMastersClockForAMinuteWithoutSlipsOrDBCErrors)
{
    const SoakCase c = GetParam();
    sim::MixerKnobs knobs;
    knobs.clock_ppm = c.ppm;
    sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
    sim::SornMixer* mixer = rig.plug(
        sim::SornMixer::create(profile, sim::make_guid(profile, ++gSerial), knobs, sim::AudioInput::loopback));
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.Streams().sendCount > 0 && !d.RestartPending(); }));
    ASSERT_TRUE(rig.wait_settled());
    rig.on_work_loop([&](ZelkFireWire& d) { d.SetNewSamplingRate(c.clock); });
    ASSERT_TRUE(rig.wait_until([&](ZelkFireWire& d) {
        return d.CurrentClock() == c.clock && !d.RestartPending() && d.InterfaceReady() == 1;
    }));

    // The engine runs, as it does whenever an application plays or records.
    auto* engine = rig.read<ZelkFireWireAudioEngine*>(
        [](ZelkFireWire& d) { return OSDynamicCast(ZelkFireWireAudioEngine, d.AudioEngine()); });
    ASSERT_NE(engine, nullptr);
    std::unique_ptr<InProcessTransport> transport = Open(engine);
    ASSERT_NE(transport, nullptr);
    RigHostClock clock;
    zelk_audio::EngineClient client(*transport, clock);
    ASSERT_EQ(client.open(), zelk_audio::kResultSuccess);
    ASSERT_EQ(client.start({256, true, true}), zelk_audio::kResultSuccess);

    // Settled: the master's distances collected, both streams aligned with the engine, and a
    // second more for the send ring to have gone round with data.
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) {
        const SornStreams& s = d.Streams();
        return s.sendCount == 1 && s.receiveCount == 1 && SornAtomicLoad(s.send[0].state) == kSornSendAligned
            && s.receive[0].alignedWithEngine;
    }));
    ASSERT_TRUE(rig.run_bus(kCyclesPerSecond));

    const IOAudioEngineStatus* status = engine->getStatus();
    const Snapshot before = Take(mixer, status);
    ASSERT_TRUE(rig.run_bus(kSoakCycles, std::chrono::minutes(2)));
    const Snapshot after = Take(mixer, status);

    EXPECT_EQ(after.errors.tx_slips - before.errors.tx_slips, 0u);
    EXPECT_EQ(after.errors.rx_dbc_errors - before.errors.rx_dbc_errors, 0u);
    EXPECT_EQ(after.errors.callback_gaps - before.errors.callback_gaps, 0u);
    EXPECT_EQ(after.heard.dbc_errors - before.heard.dbc_errors, 0u);
    EXPECT_EQ(after.heard.invalid_packets - before.heard.invalid_packets, 0u);
    EXPECT_EQ(after.heard.untimed_packets - before.heard.untimed_packets, 0u);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);

    // Data packets of the window at the mixer's clock; the bus clock's count lies 36 packets
    // away at 100 ppm, so a send stream paced by the bus stands far outside the tolerance.
    const uint32_t rate = krel::sorn::SampleIndexToSampleRate(c.clock);
    const uint32_t framesPerPacket = krel::sorn::GetSYTIntervalBySampleRate(rate);
    const double seconds = double(after.cycles - before.cycles) / kCyclesPerSecond;
    const double mixerRate = rate * (1.0 + c.ppm * 1e-6);
    const double expected = seconds * mixerRate / framesPerPacket;
    const double busExpected = seconds * rate / framesPerPacket;
    ASSERT_GT(std::fabs(expected - busExpected), 30.0);
    EXPECT_NEAR(double(after.sent.data_packets - before.sent.data_packets), expected, 2.0);
    EXPECT_NEAR(double(after.heard.data_packets - before.heard.data_packets), expected, 3.0);

    // The engine's ring goes round at the master's rate too (its time stamps come from the master
    // receive stream): 100 ppm of a loop is 20 us at 48 kHz.
    ASSERT_GT(after.loops, before.loops);
    const double loopNs = double(after.loopTime - before.loopTime) / (after.loops - before.loops);
    EXPECT_NEAR(loopNs, engine->FramesPerBuffer() * 1e9 / mixerRate, 2000.0);

    EXPECT_EQ(client.stop(), zelk_audio::kResultSuccess);
}

INSTANTIATE_TEST_SUITE_P(ClockOffsets, StreamsSoak,
                         ::testing::Values(SoakCase{"48k_fast", krel::sorn::kClock48k, 100},
                                           SoakCase{"48k_slow", krel::sorn::kClock48k, -100},
                                           SoakCase{"192k_fast", krel::sorn::kClock192k, 100},
                                           SoakCase{"192k_slow", krel::sorn::kClock192k, -100}),
                         [](const ::testing::TestParamInfo<SoakCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace streamstest
