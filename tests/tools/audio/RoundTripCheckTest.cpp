// The round-trip check on files made here: the played file is found in the recording by its
// first frames that are not silence, then compared whole.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "RoundTripCheck.h"
#include "Wav.h"
#include "WavBytes.h"

namespace {

using testing_support::WavBytes;
using testing_support::WavCoding;
using zelkfw_audio::CheckRoundTrip;
using zelkfw_audio::HasSound;
using zelkfw_audio::RoundTripCheck;
using zelkfw_audio::WavAudio;

// A stereo sine that starts at 0 (its first frame is silence), 24-bit.
WavAudio SineFromZero(uint32_t frames)
{
    WavAudio audio;
    audio.rate = 48000;
    audio.channels = 2;
    for (uint32_t f = 0; f < frames; ++f) {
        const int32_t sample = int32_t(std::lround(3000000.0 * std::sin(f * 0.05)));
        audio.samples.push_back(sample);
        audio.samples.push_back(-sample);
    }
    return audio;
}

// `audio` after `before` frames of silence, followed by `after` frames of silence.
WavAudio Padded(const WavAudio& audio, uint32_t before, uint32_t after)
{
    WavAudio padded = audio;
    padded.samples.assign(size_t(before) * audio.channels, 0);
    padded.samples.insert(padded.samples.end(), audio.samples.begin(), audio.samples.end());
    padded.samples.insert(padded.samples.end(), size_t(after) * audio.channels, 0);
    return padded;
}

class RoundTripCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-round-trip-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string Write(const std::string& name, const WavAudio& audio)
    {
        const std::string path = m_dir + "/" + name;
        EXPECT_EQ(zelkfw_audio::WriteWav(path, audio), "");
        return path;
    }

    RoundTripCheck Check(const WavAudio& played, const WavAudio& recorded)
    {
        RoundTripCheck check;
        EXPECT_EQ(CheckRoundTrip(Write("played.wav", played), Write("recorded.wav", recorded), &check), "");
        return check;
    }

    std::string m_dir;
};

TEST_F(RoundTripCheckTest, AFileStartingWithSilenceIsPlacedByItsFirstSound)
{
    const WavAudio sine = SineFromZero(4800);
    for (uint32_t lead_in : { 0u, 1u, 14848u }) {
        SCOPED_TRACE(lead_in);
        const RoundTripCheck check = Check(sine, Padded(sine, lead_in, 100));
        EXPECT_TRUE(check.exact());
        EXPECT_EQ(check.start, lead_in);
        EXPECT_EQ(check.compared, 4800u * 2);
    }
    // Leading silence in the file longer than the recording's own: placed no earlier than frame 0.
    const WavAudio late = Padded(sine, 300, 0);
    const RoundTripCheck check = Check(late, Padded(sine, 300, 0));
    EXPECT_TRUE(check.exact());
    EXPECT_EQ(check.start, 0u);
}

TEST_F(RoundTripCheckTest, DifferencesAndWhatTheRecordingMissesAreCounted)
{
    const WavAudio sine = SineFromZero(4800);
    WavAudio changed = Padded(sine, 500, 0);
    changed.samples[(500 + 3000) * 2 + 1] += 1;
    const RoundTripCheck one = Check(sine, changed);
    EXPECT_TRUE(one.found);
    EXPECT_EQ(one.start, 500u);
    EXPECT_EQ(one.mismatches, 1u);

    WavAudio cut = Padded(sine, 500, 0);
    cut.samples.resize(cut.samples.size() - 10 * 2);
    const RoundTripCheck short_one = Check(sine, cut);
    EXPECT_TRUE(short_one.found);
    EXPECT_EQ(short_one.mismatches, 10u * 2);

    const RoundTripCheck absent = Check(sine, Padded(SineFromZero(10), 2000, 2000));
    EXPECT_FALSE(absent.found);
    EXPECT_FALSE(absent.exact());
}

TEST_F(RoundTripCheckTest, ASilentFileCannotBeChecked)
{
    WavAudio silence = SineFromZero(0);
    silence.samples.assign(4800 * 2, 0);
    RoundTripCheck check;
    const std::string error = CheckRoundTrip(Write("silent.wav", silence), Write("recording.wav", silence), &check);
    EXPECT_NE(error.find("silence from start to end"), std::string::npos) << error;
    EXPECT_FALSE(check.exact());

    bool sound = true;
    EXPECT_EQ(HasSound(m_dir + "/silent.wav", &sound), "");
    EXPECT_FALSE(sound);
    EXPECT_EQ(HasSound(Write("sine.wav", SineFromZero(10)), &sound), "");
    EXPECT_TRUE(sound);
}

// The summary says what the path carried: "bit-exact" only when every sample came back as the
// file holds it, "exact to 24 bits" when the file holds more than 24 bits, and a failure when
// samples beyond full scale were played clipped, even though the recording holds what was played.
TEST_F(RoundTripCheckTest, TheSummarySaysWhatThePathCarries)
{
    struct Case {
        const char* name;
        WavCoding coding;
        uint16_t bits;
        double (*stored)(double sine); // a sample of a sine of amplitude 1, as stored
        double hot;                    // frame 100's value instead, 0: none
        std::vector<const char*> says;
        bool holds_file;
    };
    const Case cases[] = {
        { "32-bit, low bits set", WavCoding::kInteger, 32, [](double x) { return std::round(1e9 * x); }, 0,
          { "round trip: exact to 24 bits, 200 samples, OUT from frame 30 (0.6 ms after the start): the low 8 bits of "
            "32-bit samples are not carried" }, true },
        { "32-bit, low bits zero", WavCoding::kInteger, 32, [](double x) { return std::round(4e6 * x) * 256; }, 0,
          { "round trip: bit-exact, 200 samples, OUT from frame 30" }, true },
        { "quiet float", WavCoding::kFloat, 32, [](double x) { return 0.1 * x; }, 0,
          { "round trip: exact to 24 bits, 200 samples, ", ": float samples are carried rounded to 24 bits" }, true },
        { "float on 24-bit steps", WavCoding::kFloat, 32, [](double x) { return std::round(x * 4000) / 4096; }, 0,
          { "round trip: bit-exact, 200 samples, " }, true },
        { "hot float", WavCoding::kFloat, 32, [](double x) { return 0.1 * x; }, 1.5,
          { "round trip: OUT holds what was played of ", ", 200 samples from frame 30, but not the file as it is: 1 "
            "sample of ", " lies beyond full scale (+-1.0) and was played clipped to it" }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> stored;
        for (int f = 0; f < 200; ++f)
            stored.push_back(f == 100 && c.hot ? c.hot : c.stored(std::sin(0.05 * (f + 1))));
        const std::string played = m_dir + "/played.wav";
        std::ofstream(played, std::ios::binary) << WavBytes(c.coding, c.bits, 1, 48000, stored);
        // The recording holds what was played, after 30 frames of silence.
        WavAudio as_played;
        ASSERT_EQ(zelkfw_audio::ReadWav(played, &as_played), "");
        RoundTripCheck check;
        ASSERT_EQ(CheckRoundTrip(played, Write("recorded.wav", Padded(as_played, 30, 10)), &check), "");
        EXPECT_TRUE(check.exact());
        EXPECT_EQ(check.holds_file(), c.holds_file);
        const std::string summary = zelkfw_audio::RoundTripSummary(check, played, "OUT", 48000);
        for (const char* part : c.says)
            EXPECT_NE(summary.find(part), std::string::npos) << part << " in: " << summary;
    }
}

} // namespace
