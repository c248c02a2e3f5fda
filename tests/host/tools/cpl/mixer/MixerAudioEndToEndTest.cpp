// The mixer end to end, each program in a process of its own: zelkfw-kerneld with a loopback
// Zelk-i mixer, zelkfw-audio looping a WAV file through the driver and back, and in this process
// the control panel's mixer model and a channel strip, talking to the driver over the kernel
// host's socket as the panel does. Muting the strip of channel 1 silences channel 1 in what comes
// back and leaves channel 0 as it was; unmuting brings channel 1 back sample for sample.

#include "../gui/JuceTestEnvironment.h"
#include "../../../../integration/ChildProcess.h"

#include <Blender.h>
#include <EapProperties.h>
#include <MixChannelStrip.h>
#include <TheSystemBase.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>
#include <unistd.h>

#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using zelkfw_audio::WavAudio;

namespace {

WavAudio Noise (uint32_t frames)
{
    std::mt19937 random (7);
    std::uniform_int_distribution<int32_t> sample (-(1 << 22), (1 << 22) - 1);
    WavAudio audio;
    audio.rate = 48000;
    audio.channels = 2;
    audio.samples.resize (size_t (frames) * 2);
    for (auto& s : audio.samples) {
        do
            s = sample (random);
        while (s == 0);
    }
    return audio;
}

// Where channel 0 of `played` starts in `recorded`, or -1.
int64_t FindStart (const WavAudio& played, const WavAudio& recorded)
{
    for (uint64_t f = 0; f < recorded.frames(); ++f)
        if (recorded.samples[size_t (f) * recorded.channels] == played.samples[0])
            return int64_t (f);
    return -1;
}

// Samples of channel `k` of `played` that differ at `start` in `recorded` (all when it does not
// fit); with `silent`, samples of the recording's channel k that are not 0.
uint64_t Wrong (const WavAudio& played, const WavAudio& recorded, int64_t start, uint32_t k, bool silent)
{
    if (start < 0 || uint64_t (start) + played.frames() > recorded.frames())
        return played.frames();
    uint64_t wrong = 0;
    for (uint64_t f = 0; f < played.frames(); ++f) {
        const int32_t got = recorded.samples[size_t (uint64_t (start) + f) * recorded.channels + k];
        wrong += silent ? got != 0 : got != played.samples[size_t (f) * played.channels + k];
    }
    return wrong;
}

class MixerAudioEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/mixer-e2e-XXXXXX";
        ASSERT_NE (::mkdtemp (dir), nullptr);
        m_dir = dir;
        const std::string socket = m_dir + "/kernel.sock";
        ::setenv ("ZELKFW_KERNEL_SOCKET", socket.c_str(), 1);
        m_env = { "ZELKFW_KERNEL_SOCKET=" + socket, "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        m_host = std::make_unique<ChildProcess> (
            std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i+loopback", "--log", m_dir + "/kernel.log" }, m_env);
        ASSERT_TRUE (m_host->wait_for_stdout ("zelkfw-kerneld: ready", 20s)) << m_host->err();
        mixer::EapProperties::getInstance()->closeFiles();
        mixer::EapProperties::getInstance()->setBaseFolder (juce::File (m_dir + "/config"));
    }
    void TearDown() override
    {
        mixer::EapProperties::getInstance()->closeFiles();
        mixer::EapProperties::getInstance()->setBaseFolder (cpl_test::mixerSettingsFolder());
        m_system.reset();
        m_host.reset();
        std::system (("rm -rf -- '" + m_dir + "'").c_str());
    }

    krel::sorn::reference<event_bus> settledBus()
    {
        m_system = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
        krel::sorn::reference<event_bus> bus;
        cpl_test::pumpUntil ([&] {
            auto buses = m_system->buses();
            if (! buses.empty() && ! buses.front()->devices().empty() && buses.front()->is_ready())
                bus = buses.front();
            return bool (bus);
        });
        return bus;
    }

    // Loops `in` through the driver into `out`.
    void loop (const std::string& in, const std::string& out)
    {
        const auto run = testing_support::run_program ({ ZELKFW_AUDIO, "loop", in, out, "--tail", "0.5" }, 60s, m_env);
        ASSERT_EQ (run.status, 0) << run.out << run.err;
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
    krel::sorn::reference<TheSystemBase> m_system;
};

TEST_F (MixerAudioEndToEnd, MutingAStripSilencesItsChannelAndUnmutingBringsItBackUnchanged)
{
    auto bus = settledBus();
    ASSERT_TRUE (bus);
    const auto guid = bus->devices().front()->guid();
    Blender blender;
    blender.selectDevice (guid, bus);
    blender.activate();
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return blender.getModel().numMixers > 0; }));
    MixChannelStrip strip (0, 1, "In 2");
    strip.addActionListener (&blender);

    const WavAudio played = Noise (24000);
    const std::string in = m_dir + "/in.wav";
    ASSERT_EQ (zelkfw_audio::WriteWav (in, played), "");

    // Muted: channel 1 comes back silent, channel 0 whole. (A run may start while the driver
    // still settles: a few runs at most, each judged whole.)
    strip.getMuteButton().setToggleState (true, juce::sendNotificationSync);
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return (blender.getModel().mixers[0].mutes & 0x2) != 0; }));
    std::string report;
    uint64_t wrong = 1;
    for (int attempt = 0; attempt < 3 && wrong != 0; ++attempt) {
        const std::string out = m_dir + "/muted.wav";
        ASSERT_NO_FATAL_FAILURE (loop (in, out));
        WavAudio recorded;
        ASSERT_EQ (zelkfw_audio::ReadWav (out, &recorded), "");
        const auto start = FindStart (played, recorded);
        wrong = Wrong (played, recorded, start, 0, false) + Wrong (played, recorded, start, 1, true);
        report += "muted: start " + std::to_string (start) + ", " + std::to_string (wrong) + " wrong\n";
    }
    EXPECT_EQ (wrong, 0u) << report;

    strip.getMuteButton().setToggleState (false, juce::sendNotificationSync);
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return (blender.getModel().mixers[0].mutes & 0x2) == 0; }));
    wrong = 1;
    for (int attempt = 0; attempt < 3 && wrong != 0; ++attempt) {
        const std::string out = m_dir + "/unmuted.wav";
        ASSERT_NO_FATAL_FAILURE (loop (in, out));
        WavAudio recorded;
        ASSERT_EQ (zelkfw_audio::ReadWav (out, &recorded), "");
        const auto start = FindStart (played, recorded);
        wrong = Wrong (played, recorded, start, 0, false) + Wrong (played, recorded, start, 1, false);
        report += "unmuted: start " + std::to_string (start) + ", " + std::to_string (wrong) + " wrong\n";
    }
    EXPECT_EQ (wrong, 0u) << report;
    strip.removeActionListener (&blender);
}

} // namespace
