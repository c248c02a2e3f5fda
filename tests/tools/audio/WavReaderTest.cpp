// Sound files read for playing come out as the driver's 24-bit values at the file's own level:
// float files are neither raised nor lowered to their peak, what lies beyond full scale is
// clipped, and what reading changed is counted.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "UnusualSoundFiles.h"
#include "WavBytes.h"
#include "WavReader.h"

namespace {

using testing_support::WavBytes;
using testing_support::WavCoding;
using zelkfw_audio::WavReader;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Case {
    const char* name;
    WavCoding coding;
    uint16_t bits;
    std::vector<double> stored;
    std::vector<int32_t> read; // 24-bit values
    uint64_t inexact;
    uint64_t clipped;
    uint64_t not_numbers;
};

const Case kCases[] = {
    // A quiet take stays quiet: its peak of 0.1 is not raised to full scale.
    { "quiet float", WavCoding::kFloat, 32, { 0.1, -0.05, 0.0, 0.09375 }, { 838861, -419430, 0, 786432 }, 2, 0, 0 },
    // One hot sample is clipped alone; the others keep their level.
    { "hot float", WavCoding::kFloat, 32, { 0.25, 1.5, -0.5, -2.0 }, { 2097152, 8388607, -4194304, -8388608 }, 0, 2, 0 },
    // +1.0 is full scale, one step above the highest 24-bit value; -1.0 is the lowest.
    { "full scale", WavCoding::kFloat, 32, { 1.0, -1.0 }, { 8388607, -8388608 }, 1, 0, 0 },
    { "not numbers", WavCoding::kFloat, 32, { kNaN, kInfinity, -kInfinity, 0.5 }, { 0, 8388607, -8388608, 4194304 }, 0, 2, 1 },
    { "double", WavCoding::kFloat, 64, { 0.1, 1.5, -0.125 }, { 838861, 8388607, -1048576 }, 1, 1, 0 },
    // 32-bit integers keep their top 24 bits; dropped low bits that were not zero are counted.
    { "32-bit", WavCoding::kInteger, 32, { 0x12345600, 0x12345678, -256, -255 }, { 0x123456, 0x123456, -1, -1 }, 2, 0, 0 },
    { "16-bit", WavCoding::kInteger, 16, { 0x1234, -1 }, { 0x123400, -256 }, 0, 0, 0 },
};

class WavReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zelk-wav-reader-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::string m_dir;
};

TEST_F(WavReaderTest, SamplesAreReadAtTheFilesLevelAndWhatChangedIsCounted)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir + "/" + c.name + ".wav";
        std::ofstream(path, std::ios::binary) << WavBytes(c.coding, c.bits, 1, 48000, c.stored);
        std::string error;
        std::vector<std::string> warnings;
        std::unique_ptr<WavReader> reader = WavReader::open(path, &error, &warnings);
        ASSERT_TRUE(reader) << error;
        EXPECT_EQ(reader->floating(), c.coding == WavCoding::kFloat);
        // Read a frame at a time and then the rest, as a player does.
        std::vector<int32_t> read(c.stored.size() + 1, -7);
        EXPECT_EQ(reader->read(read.data(), 1), 1u);
        EXPECT_EQ(reader->read(read.data() + 1, c.stored.size()), c.stored.size() - 1);
        EXPECT_EQ(reader->error(), "");
        read.resize(c.stored.size());
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(reader->narrowing().inexact, c.inexact);
        EXPECT_EQ(reader->narrowing().clipped, c.clipped);
        EXPECT_EQ(reader->narrowing().not_numbers, c.not_numbers);
    }
}

// A float file longer than one block of the reader is read whole, in order.
TEST_F(WavReaderTest, ALongFloatFileIsReadWhole)
{
    std::vector<double> stored;
    std::vector<int32_t> want;
    for (int i = 0; i < 10000; ++i) {
        stored.push_back(double((i * 7919) % 2001 - 1000) / 8192.0);
        want.push_back(((i * 7919) % 2001 - 1000) * 1024);
    }
    const std::string path = m_dir + "/long.wav";
    std::ofstream(path, std::ios::binary) << WavBytes(WavCoding::kFloat, 32, 2, 48000, stored);
    std::string error;
    std::vector<std::string> warnings;
    std::unique_ptr<WavReader> reader = WavReader::open(path, &error, &warnings);
    ASSERT_TRUE(reader) << error;
    std::vector<int32_t> read(stored.size());
    EXPECT_EQ(reader->read(read.data(), 5000), 5000u);
    EXPECT_EQ(read, want);
    EXPECT_EQ(reader->narrowing().inexact + reader->narrowing().clipped, 0u);
}

// A file is read to its end whatever its header claims, and streamed whatever its size: a FLAC
// file whose stream header gives no length holds exactly its audio (not a claimed endless
// length), and a 9 GiB RF64 take (sparse: its audio is a hole read as silence) is not refused.
TEST_F(WavReaderTest, FilesAreReadToTheirEndWhateverTheirHeaderClaimsOrTheirSize)
{
    zelkfw_audio::WavAudio tone;
    tone.rate = 48000;
    tone.channels = 2;
    for (int i = 0; i < 2 * 10000; ++i)
        tone.samples.push_back(((i * 7919) % 2001 - 1000) * 256); // 16-bit values, kept exactly
    constexpr uint64_t kNineGiB = uint64_t(9) << 30;
    const struct {
        const char* name;
        std::string (*make)(const std::string& path, const zelkfw_audio::WavAudio& tone);
        uint64_t frames;
        std::vector<int32_t> first; // the first frames read
    } cases[] = {
        { "no-length.flac", testing_support::WriteFlacWithoutLength, 10000,
          std::vector<int32_t>(tone.samples.begin(), tone.samples.end()) },
        { "nine-gib.rf64", [](const std::string& path, const zelkfw_audio::WavAudio&) {
              return testing_support::WriteSparseRf64(path, kNineGiB);
          },
          kNineGiB / 4, std::vector<int32_t>(2 * 10000, 0) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir + "/" + c.name;
        ASSERT_EQ(c.make(path, tone), "");
        std::string error;
        std::vector<std::string> warnings;
        std::unique_ptr<WavReader> reader = WavReader::open(path, &error, &warnings);
        ASSERT_TRUE(reader) << error;
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        EXPECT_EQ(reader->frames(), c.frames);
        std::vector<int32_t> read(c.first.size() + 2, -7);
        EXPECT_EQ(reader->read(read.data(), c.first.size() / 2 + 1), std::min<uint64_t>(c.frames, c.first.size() / 2 + 1));
        read.resize(c.first.size());
        EXPECT_EQ(read, c.first);
        EXPECT_EQ(reader->error(), "");
    }
}

} // namespace
