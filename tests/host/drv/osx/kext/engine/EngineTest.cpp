// The driver's Core Audio engine on a loopback mixer on the stepped bus: its settings and
// streams after each restart, the clock-source selector, running with time stamps from the
// receive stream, samples through clip and convert and back (the client library in this
// process), format changes that restart the driver, and the buffers it must leave alone.

#include "InProcessTransport.h"
#include "RigHostClock.h"
#include "StreamsRig.h"

#include <IOKit/audio/IOAudioSelectorControl.h>
#include <IOKit/audio/IOAudioStream.h>
#include <kern/Task.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "AudioSession.h"
#include "Sorn1394AudioEngine.h"
#include "Sorn1394AudioStream.h"
#include "SornUtils.h"

namespace enginetest {
namespace {

using streamstest::StreamsRig;
using zelkfw_audio::WavAudio;

class RigEnvironment : public ::testing::Environment {
public:
    void TearDown() override { StreamsRig::shutdown(); }
};
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new RigEnvironment);

uint32_t gSerial = 300;
constexpr uint64_t kSecond = 1000000000ull;

std::unique_ptr<sim::SornMixer> LoopbackMixer(bool dualWire = false)
{
    sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
    if (dualWire)
        profile.vendor_flags = kSORN_VENDOR_FLAG_DUAL_WIRE;
    return sim::SornMixer::create(profile, sim::make_guid(profile, ++gSerial), {}, sim::AudioInput::loopback);
}

// A file of `frames` frames of pseudo-random 24-bit samples (none zero, so the first frame marks
// where the round trip starts).
WavAudio Noise(uint32_t rate, uint32_t channels, uint32_t frames, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> sample(-8388608, 8388607);
    WavAudio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.samples.resize(size_t(frames) * channels);
    for (int32_t& s : audio.samples) {
        do
            s = sample(random);
        while (s == 0);
    }
    return audio;
}

// The frame of `recorded` where `played` begins, or -1.
int64_t FindStart(const WavAudio& played, const WavAudio& recorded)
{
    for (uint64_t f = 0; f < recorded.frames(); ++f)
        if (recorded.samples[size_t(f) * recorded.channels] == played.samples[0])
            return int64_t(f);
    return -1;
}

// The bus cycles of one engine buffer and one more group: what the pump may run while a test
// thread waits to be scheduled again on a busy machine.
uint64_t CyclesOfABuffer(ZelkFireWireAudioEngine* engine)
{
    const uint64_t frames = engine->getNumSampleFramesPerBuffer();
    const uint64_t rate = engine->getSampleRate()->whole;
    return frames * krel::sorn::kCyclesPerSecond / rate + 16;
}

class Engine : public ::testing::Test {
protected:
    StreamsRig& rig = StreamsRig::get();

    void TearDown() override
    {
        rig.resume_pump();
        // The rig's driver serves the next test too: it goes back to the start-up rate and mode
        // while a mixer can still take them.
        const bool moved = rig.read<bool>([](ZelkFireWire& d) {
            uint32_t mode = 0;
            d.GetOpMode(&mode);
            return d.DeviceCount() > 0 && (mode != 1 || d.CurrentClock() != krel::sorn::kClock48k);
        });
        if (moved)
            SetOpModeAndRate(1, krel::sorn::kClock48k);
        rig.unplug_all();
        EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceCount() == 0 && d.InterfaceReady() == 1; }));
        EXPECT_EQ(rig.read<IOAudioEngine*>([](ZelkFireWire& d) { return d.AudioEngine(); }), nullptr);
    }

    sim::SornMixer* PlugAndSettle(std::unique_ptr<sim::SornMixer> mixer)
    {
        sim::SornMixer* m = rig.plug(std::move(mixer));
        EXPECT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.Streams().sendCount > 0 && !d.RestartPending(); }));
        EXPECT_TRUE(rig.wait_settled());
        return m;
    }

    ZelkFireWireAudioEngine* TheEngine()
    {
        return rig.read<ZelkFireWireAudioEngine*>(
            [](ZelkFireWire& d) { return OSDynamicCast(ZelkFireWireAudioEngine, d.AudioEngine()); });
    }

    void Restart()
    {
        rig.on_work_loop([](ZelkFireWire& d) { d.RequestStreamingRestart(false); });
        ASSERT_TRUE(rig.wait_restarts(1));
        ASSERT_TRUE(rig.wait_settled());
    }

    void SetOpModeAndRate(uint32_t mode, uint32_t clock)
    {
        rig.on_work_loop([&](ZelkFireWire& d) {
            d.SetOpMode(mode);
            d.SetNewSamplingRate(clock);
        });
        ASSERT_TRUE(rig.wait_until([clock, mode](ZelkFireWire& d) {
            uint32_t m = 0;
            d.GetOpMode(&m);
            return m == mode && d.CurrentClock() == clock && !d.RestartPending() && d.InterfaceReady() == 1;
        }));
    }

    // A connection as the kernel host's bridge opens one for a client process. Its I/O goes
    // through the method on the client's thread: the pump runs the bus as fast as it can, so a
    // cycle handed to the engine's I/O queue thread would cost the client bus time it has not
    // got (the queue itself is tested over the platform's test engine).
    std::unique_ptr<InProcessTransport> Open(ZelkFireWireAudioEngine* engine)
    {
        kern::Task* task = kern::Task::create(::getpid(), "engine-test");
        IOUserClient* client = nullptr;
        EXPECT_EQ(engine->newUserClient(task, nullptr, 0, &client), kIOReturnSuccess);
        task->release();
        auto* audio = OSDynamicCast(IOAudioEngineUserClient, client);
        return audio ? std::make_unique<InProcessTransport>(audio, true, InProcessTransport::IoQueue::Refused)
                     : nullptr;
    }
};

// ---------------------------------------------------------------------------------------------

struct SettingsCase {
    const char* name;
    uint32_t opMode;
    uint32_t clock;
    uint32_t framesPerBuffer;
    uint32_t inputOffset;
    uint32_t outputOffset;
    uint32_t latencyBase;
};

class EngineSettings : public Engine, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(EngineSettings, FollowTheRingGeometryAndTheMastersLatencies)
{
    const SettingsCase c = GetParam();
    PlugAndSettle(LoopbackMixer());
    SetOpModeAndRate(c.opMode, c.clock);
    ZelkFireWireAudioEngine* engine = TheEngine();
    ASSERT_NE(engine, nullptr);
    rig.on_work_loop([&](ZelkFireWire& d) {
        d.AddToReportedLatency(3, 5);
        EXPECT_EQ(engine->getNumSampleFramesPerBuffer(), c.framesPerBuffer);
        EXPECT_EQ(engine->FramesPerBuffer(), c.framesPerBuffer);
        EXPECT_EQ(engine->getInputSampleOffset(), c.inputOffset);
        EXPECT_EQ(engine->getOutputSampleOffset(), c.outputOffset);
        EXPECT_EQ(engine->getSampleRate()->whole, krel::sorn::SampleIndexToSampleRate(c.clock));
        // The Zelk-i reports 12 frames in and 14 out.
        EXPECT_EQ(engine->getInputSampleLatency(), 3u + 12u);
        EXPECT_EQ(engine->getOutputSampleLatency(), c.latencyBase + 5u + 14u);
        d.AddToReportedLatency(0, 0);
        EXPECT_EQ(engine->getOutputSampleLatency(), c.latencyBase + 14u);
    });
    SetOpModeAndRate(1, krel::sorn::kClock48k);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, EngineSettings,
    ::testing::Values(SettingsCase{"48k_mode1", 1, krel::sorn::kClock48k, 9600, 128, 48, 29},
                      SettingsCase{"192k_mode0", 0, krel::sorn::kClock192k, 8000, 576, 192, 119}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

TEST_F(Engine, PublishesOneStreamPerDirectionWithTheDevicesChannelNamesAndReusesThem)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    ASSERT_NE(engine, nullptr);

    struct Seen {
        ZelkFireWireAudioStream* input;
        ZelkFireWireAudioStream* output;
    };
    auto look = [&] {
        Seen seen{};
        rig.on_work_loop([&](ZelkFireWire& d) {
            seen.input = engine->InputStream(0);
            seen.output = engine->OutputStream(0);
            ASSERT_NE(seen.input, nullptr);
            ASSERT_NE(seen.output, nullptr);
            EXPECT_EQ(engine->audioStreams().size(), 2u);
            for (ZelkFireWireAudioStream* s : {seen.input, seen.output}) {
                const bool input = s == seen.input;
                EXPECT_TRUE(s->getStreamAvailable());
                EXPECT_EQ(s->getStartingChannelID(), 1u);
                EXPECT_EQ(s->getTerminalType(), input ? 0x200u : 0x300u);
                const IOAudioStreamFormat* f = s->getFormat();
                EXPECT_EQ(f->fNumChannels, 10u);
                EXPECT_EQ(f->fSampleFormat, 0x6C70636Du);
                EXPECT_EQ(f->fNumericRepresentation, 0x73696E74u);
                EXPECT_EQ(f->fBitDepth, 24);
                EXPECT_EQ(f->fBitWidth, 24);
                EXPECT_EQ(f->fByteOrder, 0);
                EXPECT_EQ(f->fIsMixable, 1);
                EXPECT_EQ(f->fDriverTag, 0u);
                EXPECT_EQ(s->getNumAvailableFormats(), uint32_t(__builtin_popcount(d.ClockCapabilities())));
                OSString* name = OSDynamicCast(OSString, s->getProperty(kIOAudioStreamDescriptionKey));
                ASSERT_NE(name, nullptr);
                EXPECT_STREQ(name->getCStringNoCopy(), input ? "Input Stream 1" : "Output Stream 1");
            }
            // Input: the engine buffer, also in the receive record; output: the send record
            // (size 0) and a float mix buffer of the ring's size.
            const uint32_t bytes = engine->FramesPerBuffer() * 10 * 4;
            EXPECT_EQ(seen.input->getSampleBufferSize(), bytes);
            EXPECT_EQ(seen.input->getSampleBuffer(), d.Streams().receive[0].engineBuffer);
            EXPECT_EQ(seen.output->getSampleBuffer(), &d.Streams().send[0]);
            EXPECT_EQ(seen.output->getSampleBufferSize(), 0u);
            EXPECT_EQ(seen.output->getMixBufferSize(), bytes);
            EXPECT_EQ(seen.output->getMixBuffer(), d.Streams().send[0].engineBuffer);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.input->getSampleBuffer()) % 32, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(seen.output->getMixBuffer()) % 32, 0u);

            OSDictionary* names = OSDynamicCast(OSDictionary, engine->getProperty("IOAudioEngineChannelNames"));
            ASSERT_NE(names, nullptr);
            auto text = [&](const char* key) {
                OSString* s = OSDynamicCast(OSString, names->getObject(key));
                return s ? std::string(s->getCStringNoCopy()) : std::string("(none)");
            };
            EXPECT_EQ(text("InputChannel1"), "Mic 1");
            EXPECT_EQ(text("InputChannel10"), "S/PDIF R");
            EXPECT_EQ(text("OutputChannel1"), "Out 1");
            EXPECT_EQ(text("OutputChannel10"), "Phones R");
            EXPECT_EQ(text("InputChannel11"), "(none)");
        });
        return seen;
    };
    const Seen first = look();
    rig.log().clear();
    Restart();
    EXPECT_TRUE(rig.log().contains("ZelkFireWire::RestartStreaming (sr 48000, clksrc 12, opmode 1)"));
    const Seen second = look();
    EXPECT_EQ(first.input, second.input);
    EXPECT_EQ(first.output, second.output);
    rig.on_work_loop([&](ZelkFireWire&) {
        EXPECT_FALSE(engine->isConfigurationChangeInProgress());
        EXPECT_EQ(engine->getPauseCount(), 0u);
    });
}

TEST_F(Engine, ClockSourceSelectorOffersTheMastersSourcesAndFollowsChanges)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    ASSERT_NE(engine, nullptr);
    IOAudioSelectorControl* selector = nullptr;
    rig.on_work_loop([&](ZelkFireWire&) {
        selector = engine->ClockSelector();
        ASSERT_NE(selector, nullptr);
        EXPECT_EQ(engine->defaultAudioControls().size(), 1u);
        EXPECT_EQ(selector->getSubType(), 0x636C636Bu);
        EXPECT_EQ(selector->getUsage(), 0x696E7074u);
        EXPECT_STREQ(selector->getChannelName(), "All Channels");
        // The Zelk-i offers S/PDIF (0), ADAT (5), word clock (7) and internal (12): the ARX source
        // is never offered for the master.
        const auto selections = selector->availableSelections();
        ASSERT_EQ(selections.size(), 4u);
        const char* names[] = {"S/PDIF", "ADAT", "Word Clock", "Internal"};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(selections[i].value, SInt32(i));
            EXPECT_EQ(selections[i].name, names[i]);
        }
        EXPECT_EQ(selector->getIntValue(), 3);
    });
    ASSERT_NE(selector, nullptr);

    // A Core Audio choice reaches the driver: position 1 is SYNC 5.
    EXPECT_EQ(selector->setValue(1), kIOReturnSuccess);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.RequestedSync(); }), 5u);
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.CurrentSync() == 5 && !d.RestartPending(); }));
    ASSERT_TRUE(rig.wait_settled());
    EXPECT_EQ(selector->getIntValue(), 1);

    // A change made elsewhere (the control panel) shows in the selector after the restart, so
    // the source it left can be chosen again.
    rig.on_work_loop([](ZelkFireWire& d) { d.SetNewClockSyncSource(krel::sorn::kSyncInternal); });
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.CurrentSync() == 12 && !d.RestartPending(); }));
    ASSERT_TRUE(rig.wait_settled());
    EXPECT_EQ(selector->getIntValue(), 3);
    EXPECT_EQ(selector->setValue(1), kIOReturnSuccess);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.RequestedSync(); }), 5u);
    rig.on_work_loop([](ZelkFireWire& d) { d.SetNewClockSyncSource(krel::sorn::kSyncInternal); });
    ASSERT_TRUE(rig.wait_settled());
}

TEST_F(Engine, RunsWithTimeStampsFromTheReceiveStreamAndStopsAfterTheLastClient)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    ASSERT_NE(engine, nullptr);
    std::unique_ptr<InProcessTransport> transport = Open(engine);
    ASSERT_NE(transport, nullptr);
    RigHostClock clock;
    zelk_audio::EngineClient client(*transport, clock);
    ASSERT_EQ(client.open(), zelk_audio::kResultSuccess);
    ASSERT_EQ(client.start({256, true, true}), zelk_audio::kResultSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    EXPECT_TRUE(rig.driver()->Streams().engineRunning.load());

    // Each wrap of receive stream 0's position is one loop of the ring.
    const IOAudioEngineStatus* status = engine->getStatus();
    ASSERT_TRUE(rig.wait_for([&] { return status->fCurrentLoopCount >= 3; }));
    const uint64_t t1 = status->fLastLoopTime;
    const uint32_t loops = status->fCurrentLoopCount;
    ASSERT_TRUE(rig.wait_for([&] { return status->fCurrentLoopCount >= loops + 2; }));
    const uint64_t t2 = status->fLastLoopTime;
    const uint32_t loops2 = status->fCurrentLoopCount;
    // 9600 frames at 48 kHz: 200 ms per loop.
    const double perLoop = double(t2 - t1) / double(loops2 - loops);
    EXPECT_NEAR(perLoop, 0.2 * kSecond, 0.001 * kSecond);
    const UInt32 frame = engine->getCurrentSampleFrame();
    EXPECT_LT(frame, engine->FramesPerBuffer());

    ASSERT_EQ(client.stop(), zelk_audio::kResultSuccess);
    ASSERT_TRUE(rig.wait_for([&] { return engine->getState() == kIOAudioEngineStopped; }));
    EXPECT_FALSE(rig.driver()->Streams().engineRunning.load());
}

struct LoopCase {
    const char* name;
    uint32_t clock;
    bool dualWire;
};

class EngineRoundTrip : public Engine, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(EngineRoundTrip, SamplesComeBackFromTheLoopbackMixerSampleForSample)
{
    const LoopCase c = GetParam();
    PlugAndSettle(LoopbackMixer(c.dualWire));
    ZelkFireWireAudioEngine* engine = TheEngine();
    ASSERT_NE(engine, nullptr);
    std::unique_ptr<InProcessTransport> transport = Open(engine);
    ASSERT_NE(transport, nullptr);
    RigHostClock clock;
    // The session owns the one connection this test opened.
    auto opener = [&transport](std::unique_ptr<zelk_audio::EngineTransport>* into) {
        if (!transport)
            return zelk_audio::kResultNotFound;
        *into = std::move(transport);
        return zelk_audio::kResultSuccess;
    };
    zelkfw_audio::AudioSession session(opener, clock);
    const uint32_t rate = krel::sorn::SampleIndexToSampleRate(c.clock);
    // The rate goes through Core Audio's format change, which restarts the driver.
    ASSERT_EQ(session.Prepare(rate, 30 * kSecond), "");
    ASSERT_EQ(session.Rate(), rate);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.CurrentSampleRate(); }), rate);
    EXPECT_EQ(rig.read<uint8_t>([](ZelkFireWire& d) { return d.Streams().send[0].dualWire; }), c.dualWire ? 1 : 0);

    const WavAudio played = Noise(rate, 4, rate / 4, 7 + c.clock);
    WavAudio recorded;
    zelkfw_audio::SessionResult result;
    // The client sets the pace: the bus runs as its clock sleeps.
    rig.pause_pump();
    clock.set_driving(true);
    const std::string error = session.Run(&played, played.frames() + rate / 2, 4, &recorded, &result);
    clock.set_driving(false);
    rig.resume_pump();
    ASSERT_EQ(error, "");
    EXPECT_EQ(result.played, played.frames());
    EXPECT_EQ(result.engine_restarts, 0u);
    EXPECT_EQ(result.lost_cycles, 0u);

    const int64_t start = FindStart(played, recorded);
    ASSERT_GE(start, 0);
    ASSERT_LE(uint64_t(start) + played.frames(), recorded.frames());
    uint64_t mismatches = 0;
    for (size_t i = 0; i < played.samples.size(); ++i)
        mismatches += recorded.samples[size_t(start) * 4 + i] != played.samples[i];
    EXPECT_EQ(mismatches, 0u) << "round trip of " << start << " frames";
    // Silence before the file: nothing played came back early.
    for (int64_t f = 0; f < start; ++f)
        ASSERT_EQ(recorded.samples[size_t(f) * 4], 0) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineRoundTrip,
                         ::testing::Values(LoopCase{"44k1", krel::sorn::kClock44k1, false},
                                           LoopCase{"48k", krel::sorn::kClock48k, false},
                                           LoopCase{"96k", krel::sorn::kClock96k, false},
                                           LoopCase{"192k_dual_wire", krel::sorn::kClock192k, true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

TEST_F(Engine, AClientWhoseEngineGoesBeforeItStartsFollowsItToTheNextConnection)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    ASSERT_NE(engine, nullptr);
    std::vector<std::unique_ptr<InProcessTransport>> transports;
    transports.push_back(Open(engine));
    transports.push_back(Open(engine));
    ASSERT_TRUE(transports[0] && transports[1]);
    IOAudioEngineUserClient* first = transports[0]->connection();
    size_t handed = 0;
    auto opener = [&](std::unique_ptr<zelk_audio::EngineTransport>* into) {
        if (handed == transports.size())
            return zelk_audio::kResultNotFound;
        *into = std::move(transports[handed++]);
        return zelk_audio::kResultSuccess;
    };
    RigHostClock clock;
    std::vector<std::string> reports;
    zelkfw_audio::AudioSession session(opener, clock, [&](const std::string& line) { reports.push_back(line); });
    ASSERT_EQ(session.Prepare(0, 30 * kSecond), "");
    // The connection the session opened ends before its I/O starts, as when the kernel host
    // stops between the two.
    first->clientClose();

    const WavAudio played = Noise(48000, 4, 4800, 23);
    WavAudio recorded;
    zelkfw_audio::SessionResult result;
    rig.pause_pump();
    clock.set_driving(true);
    const std::string error = session.Run(&played, played.frames() + 24000, 4, &recorded, &result);
    clock.set_driving(false);
    rig.resume_pump();
    ASSERT_EQ(error, "");
    EXPECT_EQ(handed, 2u);
    EXPECT_EQ(result.played, played.frames());
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports[0].find("the engine was replaced before the audio started"), std::string::npos) << reports[0];
    const int64_t start = FindStart(played, recorded);
    ASSERT_GE(start, 0);
    ASSERT_LE(uint64_t(start) + played.frames(), recorded.frames());
}

// The client's I/O runs at its own pace: the bus moves only while its clock sleeps, as in the
// round trips. With the pump running, a client thread held up between its readiness check and its
// I/O (a busy machine) finds the bus a whole buffer further on, and its cycle refused as too old.
TEST_F(Engine, ARestartPausesTheEngineAndAClientStartsItAgain)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    const uint64_t away = CyclesOfABuffer(engine);
    std::unique_ptr<InProcessTransport> transport = Open(engine);
    RigHostClock clock;
    zelk_audio::EngineClient client(*transport, clock);
    ASSERT_EQ(client.open(), zelk_audio::kResultSuccess);
    rig.pause_pump();
    clock.set_driving(true);
    ASSERT_EQ(client.start({256, true, true}), zelk_audio::kResultSuccess);
    ASSERT_EQ(client.wait_output_due(5 * kSecond), zelk_audio::kResultSuccess);
    ASSERT_TRUE(rig.run_pump_while_away(away));
    ASSERT_EQ(client.write_output(), zelk_audio::kResultSuccess);
    clock.set_driving(false);
    rig.resume_pump();

    // The restart waits on the clock on the work loop: the pump runs the bus meanwhile.
    rig.log().clear();
    rig.on_work_loop([](ZelkFireWire& d) { d.RequestStreamingRestart(false); });
    ASSERT_TRUE(rig.wait_restarts(1));
    EXPECT_TRUE(rig.log().contains("ZelkFireWire::RestartStreaming (sr 48000, clksrc 12, opmode 1)"));
    EXPECT_EQ(engine->getState(), kIOAudioEngineResumed);
    EXPECT_EQ(client.write_output(), zelk_audio::kResultOffline);
    ASSERT_TRUE(rig.wait_settled());

    rig.pause_pump();
    clock.set_driving(true);
    int32_t r = zelk_audio::kResultOffline;
    for (int i = 0; i < 100 && r != zelk_audio::kResultSuccess; ++i)
        r = client.recover();
    ASSERT_EQ(r, zelk_audio::kResultSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    ASSERT_EQ(client.wait_output_due(5 * kSecond), zelk_audio::kResultSuccess);
    ASSERT_TRUE(rig.run_pump_while_away(away));
    EXPECT_EQ(client.write_output(), zelk_audio::kResultSuccess);
    ASSERT_EQ(client.wait_input_ready(5 * kSecond), zelk_audio::kResultSuccess);
    ASSERT_TRUE(rig.run_pump_while_away(away));
    EXPECT_EQ(client.read_input(), zelk_audio::kResultSuccess);
    clock.set_driving(false);
    rig.resume_pump();
    client.stop();
}

TEST_F(Engine, FormatChangesRestartAtTheNewRateAndRefuseAnotherChannelCount)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    ZelkFireWireAudioStream* output = rig.read<ZelkFireWireAudioStream*>([&](ZelkFireWire&) { return engine->OutputStream(0); });
    ASSERT_NE(output, nullptr);

    IOAudioStreamFormat wrong = *output->getFormat();
    wrong.fNumChannels = 2;
    rig.on_work_loop([&](ZelkFireWire&) {
        EXPECT_EQ(engine->performFormatChange(output, &wrong, nullptr), kIOReturnBadArgument);
        EXPECT_EQ(engine->performFormatChange(output, output->getFormat(), nullptr), kIOReturnSuccess);
    });

    const size_t restarts = rig.recorder().count(krel::sorn::kBusNotificationInterfaceReady);
    const IOAudioStreamFormat format = *output->getFormat();
    const IOAudioSampleRate rate96{96000, 0};
    EXPECT_EQ(output->setFormat(&format, &rate96), kIOReturnSuccess);
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) {
        return d.CurrentSampleRate() == 96000 && !d.RestartPending() && d.InterfaceReady() == 1;
    }));
    EXPECT_GT(rig.recorder().count(krel::sorn::kBusNotificationInterfaceReady), restarts);
    rig.on_work_loop([&](ZelkFireWire&) {
        EXPECT_EQ(engine->getSampleRate()->whole, 96000u);
        EXPECT_EQ(engine->DataBlocksPerPacket(), 16u);
        EXPECT_EQ(engine->getNumSampleFramesPerBuffer() % 16, 0u);
    });

    // The same rate again changes nothing.
    const size_t before = rig.recorder().count(krel::sorn::kBusNotificationInterfaceReady);
    rig.on_work_loop([&](ZelkFireWire& d) {
        EXPECT_EQ(engine->performFormatChange(output, &format, &rate96), kIOReturnSuccess);
        EXPECT_FALSE(d.RestartPending());
    });
    EXPECT_EQ(rig.recorder().count(krel::sorn::kBusNotificationInterfaceReady), before);
}

TEST_F(Engine, EraseAndClearLeaveTheSendRecordAlone)
{
    PlugAndSettle(LoopbackMixer());
    ZelkFireWireAudioEngine* engine = TheEngine();
    rig.pause_pump(); // the send record stays as it is only while no callback runs
    rig.on_work_loop([&](ZelkFireWire& d) {
        ZelkFireWireAudioStream* output = engine->OutputStream(0);
        ASSERT_NE(output, nullptr);
        float* mix = static_cast<float*>(output->getMixBuffer());
        const uint32_t values = output->getMixBufferSize() / 4;
        std::fill(mix, mix + values, 0.5f);
        const _SORN_STREAM_STRUCT before = d.Streams().send[0];

        EXPECT_EQ(engine->eraseOutputSamples(mix, output->getSampleBuffer(), 10, 5, output->getFormat(), output),
                  kIOReturnSuccess);
        for (uint32_t i = 0; i < 30 * 10; ++i)
            EXPECT_EQ(mix[i], (i >= 100 && i < 150) ? 0.0f : 0.5f) << i;

        output->clearSampleBuffer();
        EXPECT_EQ(std::count(mix, mix + values, 0.0f), ptrdiff_t(values));
        EXPECT_EQ(std::memcmp(&before, &d.Streams().send[0], sizeof(before)), 0);

        // An unavailable stream is left as it is.
        output->setStreamAvailable(false);
        std::fill(mix, mix + values, 0.25f);
        output->clearSampleBuffer();
        EXPECT_EQ(mix[0], 0.25f);
        output->setStreamAvailable(true);
        std::fill(mix, mix + values, 0.0f);
    });
    rig.resume_pump();
}

TEST_F(Engine, StartAndStopZeroOnlyTheAudioQuadletsOfTheSendPackets)
{
    PlugAndSettle(LoopbackMixer(true));
    rig.on_work_loop([](ZelkFireWire& d) { d.SetNewSamplingRate(krel::sorn::kClock192k); });
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.CurrentClock() == 6 && !d.RestartPending(); }));
    ASSERT_TRUE(rig.wait_settled());
    ZelkFireWireAudioEngine* engine = TheEngine();
    // Data packets (and so payloads) come once the master's SYTs are collected.
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) {
        const _SORN_STREAM_STRUCT& s = d.Streams().send[0];
        for (uint32_t p = 0; s.payloadAddresses && p < s.slotCount; ++p)
            if (s.payloadAddresses[p])
                return true;
        return false;
    }));
    rig.pause_pump();
    rig.on_work_loop([&](ZelkFireWire& d) {
        _SORN_STREAM_STRUCT& s = d.Streams().send[0];
        ASSERT_EQ(s.dualWire, 1);
        const uint32_t dbs = s.cip[1]; // 2 x 10 audio + MIDI
        ASSERT_EQ(dbs, 21u);
        // Every slot's whole packet marked; the positions without a payload yet stay null.
        for (uint32_t i = 0; i < s.slotCount; ++i)
            std::memset(s.packets[i].slot, 0xA5, 8 + size_t(s.payloadQuadlets) * 4);
        EXPECT_EQ(engine->performAudioEngineStop(), kIOReturnSuccess);
        uint32_t payloads = 0;
        for (uint32_t p = 0; p < s.slotCount; ++p) {
            const uint8_t* payload = s.payloadAddresses[p];
            if (!payload)
                continue;
            ++payloads;
            for (uint32_t q = 0; q < 2 + s.blocksPerPacket * dbs; ++q) {
                const bool audio = q >= 2 && (q - 2) % dbs < 20;
                uint32_t quadlet;
                std::memcpy(&quadlet, payload + 4 * q, 4);
                ASSERT_EQ(quadlet, audio ? 0u : 0xA5A5A5A5u) << "position " << p << " quadlet " << q;
            }
        }
        EXPECT_GT(payloads, 0u);
    });
    rig.resume_pump();
}

} // namespace
} // namespace enginetest
