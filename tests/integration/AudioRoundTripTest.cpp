// The Core Audio path end to end, each program in a process of its own: zelkfw-kerneld with a
// loopback Zelk-i mixer, and zelkfw-audio playing a generated WAV file and recording what comes
// back through the driver's engine, the bus and the mixer. The recording must hold the file
// sample for sample (24-bit content) after the round-trip delay. MIDI sent through the plug-in in
// zelkfw-midiserver meanwhile travels in the same packets and must come back whole and in order.

#include "ChildProcess.h"
#include "MidiServerSession.h"
#include "RecordedFrames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <random>
#include <unistd.h>

#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::MidiBytes;
using testing_support::MidiServerSession;
using zelkfw_audio::WavAudio;

namespace {

// Pseudo-random samples of `bits` bits (at most 24: what the driver carries; widened to 24),
// written in files of `bits` bits, none of them zero in channel 0 of frame
// 0, so that the first recorded frame equal to it marks the start of the file.
WavAudio Noise(uint32_t rate, uint32_t channels, uint32_t frames, uint32_t bits, uint32_t seed)
{
    std::mt19937 random(seed);
    bits = bits > 24 ? 24 : bits;
    const int32_t limit = 1 << (bits - 1);
    std::uniform_int_distribution<int32_t> sample(-limit, limit - 1);
    WavAudio audio;
    audio.rate = rate;
    audio.channels = channels;
    audio.samples.resize(size_t(frames) * channels);
    for (int32_t& s : audio.samples) {
        do
            s = sample(random);
        while (s == 0);
        s *= 1 << (24 - bits);
    }
    return audio;
}

// Where `played` starts in `recorded` (the first frame whose every channel matches), or -1.
int64_t FindStart(const WavAudio& played, const WavAudio& recorded)
{
    const uint32_t c = played.channels;
    for (uint64_t f = 0; f < recorded.frames(); ++f) {
        bool match = true;
        for (uint32_t k = 0; k < c && match; ++k)
            match = recorded.samples[size_t(f) * c + k] == played.samples[k];
        if (match)
            return int64_t(f);
    }
    return -1;
}

// Mismatching samples of `played` at `start` in `recorded` (all of them when it does not fit).
uint64_t Mismatches(const WavAudio& played, const WavAudio& recorded, int64_t start)
{
    if (start < 0 || uint64_t(start) + played.frames() > recorded.frames() || recorded.channels != played.channels)
        return played.samples.size();
    uint64_t wrong = 0;
    for (size_t i = 0; i < played.samples.size(); ++i)
        wrong += recorded.samples[size_t(start) * played.channels + i] != played.samples[i];
    return wrong;
}

// What goes through the MIDI port while the audio runs: whole messages only (no running status,
// no real-time bytes), so that what comes back is exactly what was sent, in the same order.
// Note-ons and -offs in a few sends, then a system exclusive message of 400 bytes.
std::vector<MidiBytes> MidiTraffic()
{
    std::vector<MidiBytes> sends;
    for (int send = 0; send < 4; ++send) {
        MidiBytes notes;
        for (int note = 0; note < 16; ++note) {
            const int key = 0x30 + send * 16 + note;
            notes.insert(notes.end(), { 0x90 | send, key, 0x40 + note, 0x80 | send, key, 0x00 });
        }
        sends.push_back(notes);
    }
    MidiBytes sysex { 0xF0, 0x7D };
    for (int i = 0; i < 397; ++i)
        sysex.push_back((i * 13 + 5) & 0x7F);
    sysex.push_back(0xF7);
    sends.push_back(sysex);
    return sends;
}

class AudioRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/audio-integration-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock", "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
    }
    void TearDown() override
    {
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    // The kernel host with the mixer `product` ("zelk-i+loopback", ...).
    void start_host(const std::string& product)
    {
        m_host = std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_KERNELD, "--mixers", product, "--log", m_dir + "/kernel.log" }, m_env);
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }

    std::vector<std::string> audio(std::vector<std::string> args) const
    {
        args.insert(args.begin(), ZELKFW_AUDIO);
        return args;
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
};

struct RoundTripCase {
    uint32_t rate;
    uint32_t bits;
    const char* mixer;   // the product zelkfw-kerneld plugs in
    bool midi;           // MIDI bytes through the plug-in while the audio runs
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, " << c.bits << "-bit file, " << c.mixer << (c.midi ? ", with MIDI" : "");
}

// One attempt's outcome with MIDI: every byte back, in order, before the audio client ended.
struct MidiOutcome {
    bool complete = false;
    bool during_audio = false;
    MidiBytes received;
};

class AudioRoundTripAtRate : public AudioRoundTripTest, public ::testing::WithParamInterface<RoundTripCase> {
protected:
    // Runs `zelkfw-audio loop` from `in` to `out`; with `midi`, sends the MIDI traffic to the
    // mixer's first port once the audio runs and collects what its first source receives.
    testing_support::RunResult loop(const std::string& in, const std::string& out, MidiServerSession* midi,
                                    MidiOutcome* outcome)
    {
        ChildProcess client(audio({ "loop", in, out, "--tail", "0.5" }), m_env);
        testing_support::RunResult run;
        if (midi && client.wait_for_stderr("zelkfw-audio: running at", 30s))
            exchange_midi(*midi, client, outcome);
        run.status = client.wait(60s);
        run.out = client.out();
        run.err = client.err();
        return run;
    }

    void exchange_midi(MidiServerSession& midi, ChildProcess& client, MidiOutcome* outcome)
    {
        const std::vector<MidiBytes> sends = MidiTraffic();
        MidiBytes expected;
        for (const MidiBytes& bytes : sends)
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        const size_t from = midi.process().out().size();
        for (const MidiBytes& bytes : sends)
            ASSERT_TRUE(midi.command("send " + m_destination + testing_support::midi_hex(bytes))) << midi.why();
        auto received = [&](const std::string& text) {
            return testing_support::received_midi_bytes(text.substr(from), m_source).size() >= expected.size();
        };
        outcome->complete = midi.process().wait_for_stdout_until(received, 20s);
        // The client still running: the bytes came back while the audio did.
        outcome->during_audio = client.wait(0ms) == -1;
        outcome->received = testing_support::received_midi_bytes(midi.process().out().substr(from), m_source);
        outcome->complete = outcome->complete && outcome->received == expected;
    }

    // The MIDI server with the mixer's first source monitored.
    void start_midi(std::unique_ptr<MidiServerSession>& midi)
    {
        midi = std::make_unique<MidiServerSession>(ZELKFW_MIDISERVER, m_dir + "/midi-setup.txt", m_env);
        const std::vector<testing_support::ListedMidiDevice> devices = midi->list();
        ASSERT_EQ(devices.size(), 1u) << midi->why();
        ASSERT_FALSE(devices[0].sources.empty()) << midi->why();
        ASSERT_FALSE(devices[0].destinations.empty()) << midi->why();
        m_source = devices[0].sources[0];
        m_destination = std::to_string(devices[0].destinations[0]);
        ASSERT_TRUE(midi->command("monitor " + std::to_string(m_source))) << midi->why();
    }

    unsigned m_source = 0;
    std::string m_destination;
};

TEST_P(AudioRoundTripAtRate, ALoopedFileComesBackSampleForSample)
{
    const RoundTripCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_host(c.mixer));
    std::unique_ptr<MidiServerSession> midi;
    if (c.midi) {
        ASSERT_NO_FATAL_FAILURE(start_midi(midi));
    }
    // With MIDI, long enough for every byte to cross while the audio runs.
    const uint32_t frames = c.midi ? 2 * c.rate : c.rate / 2;
    const WavAudio played = Noise(c.rate, 2, frames, c.bits, c.rate + c.bits);
    const std::string in = m_dir + "/in.wav";
    const std::string out = m_dir + "/out.wav";
    ASSERT_EQ(zelkfw_audio::WriteWav(in, played, c.bits), "");
    // One run: the client's margins (input read late, output written early, a preroll of
    // silence) carry it through a busy machine; a gap it could not avoid it reports.
    MidiOutcome midi_outcome;
    const auto run = loop(in, out, midi.get(), &midi_outcome);
    ASSERT_FALSE(HasFatalFailure());
    std::string report = run.out + run.err;
    ASSERT_EQ(run.status, 0) << report;
    EXPECT_NE(run.err.find("running at " + std::to_string(c.rate) + " Hz"), std::string::npos) << run.err;
    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    EXPECT_EQ(recorded.rate, c.rate);
    const int64_t start = FindStart(played, recorded);
    const uint64_t wrong = Mismatches(played, recorded, start);
    report += "round trip " + std::to_string(start) + " frames, " + std::to_string(wrong) + " samples wrong\n";
    if (c.midi)
        report += "MIDI " + std::to_string(midi_outcome.received.size()) + " bytes back"
            + (midi_outcome.complete ? ", all in order" : ", not all or not in order")
            + (midi_outcome.during_audio ? ", while the audio ran\n" : ", after the audio ended\n");
    size_t loss_reports = 0;
    const uint64_t lost = testing_support::ReportedLostFrames(run.err, &loss_reports);
    if (loss_reports == 0) {
        EXPECT_EQ(wrong, 0u) << report;
    } else {
        // The client fell more than the engine's ring behind (at 192 kHz the ring is 50 ms) and
        // said how much it lost: what came back is the file in order, short of no more than that.
        const std::vector<uint64_t> frames = testing_support::FileFramesIn(played, recorded);
        size_t breaks = 0;
        for (size_t i = 1; i < frames.size(); ++i) {
            ASSERT_GT(frames[i], frames[i - 1]) << "recorded frame " << i << "\n" << report;
            breaks += frames[i] != frames[i - 1] + 1;
        }
        EXPECT_LE(breaks, loss_reports) << report;
        EXPECT_GE(frames.size() + lost, played.frames()) << report;
    }
    if (c.midi) {
        EXPECT_TRUE(midi_outcome.complete) << report << testing_support::midi_hex(midi_outcome.received);
        EXPECT_TRUE(midi_outcome.during_audio) << report;
        const std::string& midi_errors = midi->process().err();
        EXPECT_EQ(midi_errors.find("Zelk FireWire MIDI Driver:"), std::string::npos) << midi_errors;
    }
    RecordProperty("runs", report);
    // The restart that set the rate wrote its line.
    m_host->stop(SIGTERM, 10s);
    EXPECT_NE(m_host->err().find("ZelkFireWire::RestartStreaming (sr " + std::to_string(c.rate) + ", clksrc 12, opmode 1)"),
              std::string::npos);
}

constexpr const char* kLoopback = "zelk-i+loopback";
constexpr const char* kDualWireLoopback = "zelk-i+loopback+dual-wire";

INSTANTIATE_TEST_SUITE_P(Rates, AudioRoundTripAtRate,
                         ::testing::Values(RoundTripCase { 44100, 24, kLoopback, false },
                                           RoundTripCase { 48000, 24, kLoopback, false },
                                           RoundTripCase { 48000, 16, kLoopback, false },
                                           RoundTripCase { 48000, 32, kLoopback, false },
                                           RoundTripCase { 96000, 24, kLoopback, false },
                                           RoundTripCase { 192000, 24, kLoopback, false },
                                           RoundTripCase { 192000, 24, kDualWireLoopback, false },
                                           RoundTripCase { 48000, 24, kLoopback, true },
                                           RoundTripCase { 192000, 24, kLoopback, true },
                                           RoundTripCase { 192000, 24, kDualWireLoopback, true }),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                             const RoundTripCase& c = info.param;
                             return std::to_string(c.rate) + "_" + std::to_string(c.bits) + "bit"
                                 + (std::string(c.mixer) == kDualWireLoopback ? "_dual_wire" : "")
                                 + (c.midi ? "_with_midi" : "");
                         });

TEST_F(AudioRoundTripTest, APlayedFileComesBackInASeparateRecording)
{
    ASSERT_NO_FATAL_FAILURE(start_host("zelk-i+loopback"));
    const WavAudio played = Noise(48000, 2, 24000, 24, 99);
    const std::string in = m_dir + "/in.wav";
    const std::string out = m_dir + "/out.wav";
    ASSERT_EQ(zelkfw_audio::WriteWav(in, played), "");

    ChildProcess recorder(audio({ "record", out, "--seconds", "3", "--channels", "2" }), m_env);
    ASSERT_TRUE(recorder.wait_for_stderr("running at 48000 Hz", 30s)) << recorder.out() << recorder.err();
    const auto player = testing_support::run_program(audio({ "play", in }), 60s, m_env);
    ASSERT_EQ(player.status, 0) << player.out << player.err;
    ASSERT_EQ(recorder.wait(60s), 0) << recorder.out() << recorder.err();
    std::string report = player.out + player.err + recorder.out() + recorder.err();

    WavAudio recorded;
    ASSERT_EQ(zelkfw_audio::ReadWav(out, &recorded), "");
    EXPECT_EQ(recorded.channels, 2u);
    EXPECT_EQ(recorded.frames(), 3u * 48000u);
    const int64_t start = FindStart(played, recorded);
    const uint64_t wrong = Mismatches(played, recorded, start);
    report += "start " + std::to_string(start) + ", " + std::to_string(wrong) + " samples wrong\n";
    EXPECT_EQ(wrong, 0u) << report;
}

} // namespace
