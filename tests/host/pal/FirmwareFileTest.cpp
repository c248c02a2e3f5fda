/*
 * Tests the scan that finds a firmware's application information in a file's bytes, both through a
 * string stream and through files on disk. Two marker forms are built here: a record marker
 * followed one byte later by a 144-byte binary record, and a text marker whose 67-byte block holds
 * six hex number texts. reference_scan restates the format as a word-by-word stream reading.
 * Several tests, including 2000 random files, require the scanner's result to match it byte for
 * byte. The on-disk fixture gives each test its own temporary folder for the files, FIFOs, links
 * and folders that must be refused.
 */
#include "krel_sorn_pal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using krel::sorn::FL_GET_APP_INFO_RETURN;
using krel::sorn::find_firmware_app_info;

// Both markers are 36 characters long, so the record form's offset of 37 is one byte past a record
// marker, and the text block's fields start at 36, right after a text marker, when reading begins
// at the marker itself.
const std::string kRecordMarker = "B3F35591-997E-43dc-92BC-0904EFE8BC2B";
const std::string kTextMarker = "56448A3A-77AB-4631-A34D-5CD917EE4B24";

// 144 bytes of a record: four little-endian words, then build time and date.
std::string record_bytes(krel::uint32 sdk, krel::uint32 app, krel::uint32 vendor, krel::uint32 product)
{
    std::string bytes;
    // Each word goes out low byte first, so 0x01200000 becomes the bytes 00 00 20 01, which a
    // little-endian read of the record turns back into the same number.
    for (krel::uint32 word : { sdk, app, vendor, product })
        for (int shift = 0; shift < 32; shift += 8)
            bytes += static_cast<char>((word >> shift) & 0xFF);
    std::string time = "12:34:56";
    std::string date = "Jan  1 2012";
    // The NUL padding fills each text to 64 bytes and ends it, so build_time and build_date
    // compare as C strings in the tests.
    bytes += time + std::string(64 - time.size(), '\0');
    bytes += date + std::string(64 - date.size(), '\0');
    return bytes;
}

// The six number texts of the text form, at their places 36 to 66 of the block.
std::string text_fields(const std::string& sdk_major, const std::string& sdk_minor,
                        const std::string& vendor, const std::string& product,
                        const std::string& app_major, const std::string& app_minor)
{
    // Cuts a text to its width and fills the rest with NULs; a text of full width keeps no NUL, so
    // the reader's hex text runs on into the next field.
    auto padded = [](const std::string& text, std::size_t width) {
        std::string field = text.substr(0, width);
        return field + std::string(width - field.size(), '\0');
    };
    // Widths 5, 5, 7, 4, 5 and 5 add to 31, so the fields begin at 36, 41, 46, 53, 57 and 62 of
    // the block and end at 67.
    return padded(sdk_major, 5) + padded(sdk_minor, 5) + padded(vendor, 7) + padded(product, 4)
        + padded(app_major, 5) + padded(app_minor, 5);
}

// Wraps the bytes in a string stream, so NULs and every other byte value reach
// find_firmware_app_info as given.
std::optional<FL_GET_APP_INFO_RETURN> scan(const std::string& file)
{
    std::istringstream stream(file);
    return find_firmware_app_info(stream);
}

bool same(const FL_GET_APP_INFO_RETURN& a, const FL_GET_APP_INFO_RETURN& b)
{
    // Compares the whole structures byte for byte, so every field must agree, the strings and
    // board serial included.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The file format read word by word with a stream extraction, exactly as the format is
// defined, to check the scanner against on many files.
std::optional<FL_GET_APP_INFO_RETURN> reference_scan(const std::string& file)
{
    std::istringstream fws(file);
    // Value-initialized, so any byte a short file does not supply stays zero, which
    // ShortFilesLeaveTheRestZero relies on.
    FL_GET_APP_INFO_RETURN info {};
    std::string word;
    while (true) {
        // Taken before the extraction, and so before the whitespace that >> skips: offsets below
        // count from the end of the previous word, not from the word itself. With one space before
        // a record marker, 0 + 0 + 37 lands right after the marker.
        std::streamoff noted = fws.tellg();
        if (!(fws >> word))
            return std::nullopt;
        if (std::size_t i = word.find(kRecordMarker); i != std::string::npos) {
            // Clears the end-of-stream state that a word ending the stream leaves, so the seek and
            // the read still run.
            fws.clear();
            fws.seekg(noted + std::streamoff(i) + 37);
            // A read that reaches the end stops early and leaves the rest of info zero; when the
            // marker is the last word, nothing is read at all.
            fws.read(reinterpret_cast<char*>(&info), 144); // little-endian host
            return info;
        }
        if (std::size_t j = word.find(kTextMarker); j != std::string::npos) {
            // The 67 bytes cover the 36-character marker and the fields up to offset 66; a short
            // read leaves the rest NUL, which ends the texts.
            char block[67] = {};
            fws.clear();
            fws.seekg(noted + std::streamoff(j));
            fws.read(block, sizeof block);
            auto number = [&](std::size_t at) {
                // Each number is the hex text from its offset to the first NUL or to the block's
                // end, so a field with no NUL takes in every later field too.
                return krel::from_string<krel::uint32>("0x" + std::string(block + at, strnlen(block + at, 67 - at)));
            };
            // Only the major's low 8 bits and the minor's low 12 bits survive the shifts: "0001"
            // and "0002" give 1 << 24 | 2 << 20 = 0x01200000.
            info.sdk_version = number(36) << 24 | number(41) << 20;
            info.vendor_id = number(46);
            info.product_id = number(53);
            info.application_version = number(57) << 24 | number(62) << 20;
            return info;
        }
    }
}

TEST(FirmwareFile, RecordFormOffsetsCountFromTheNotedPosition)
{
    const std::string record = record_bytes(0x01200000, 0x02300005, 0x02C3A1, 6);
    struct row {
        const char* name;
        std::string file;
        krel::uint32 sdk_version;
    };
    // In the two-newline row, noted is 0 and the marker covers bytes 2 to 37, so byte 37 is its
    // final 'B' (0x42) and the record's first byte is cut: 42 00 20 01 reads as 0x01200042.
    const row rows[] = {
        // Marker word at byte 0: the record starts one byte after the marker (37).
        { "at start", kRecordMarker + "_" + record, 0x01200000 },
        // One whitespace byte before the word: right after the marker.
        { "one space", " " + kRecordMarker + record, 0x01200000 },
        // Two whitespace bytes: at the marker's last byte ('B' becomes the first record byte).
        { "two newlines", "\n\n" + kRecordMarker + record.substr(1), 0x01200042 },
        // Marker inside a word that follows one space.
        { "inside a word", "ab cd" + kRecordMarker + record, 0x01200000 },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto info = scan(r.file);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->sdk_version, r.sdk_version);
        EXPECT_EQ(info->application_version, 0x02300005u);
        EXPECT_EQ(info->vendor_id, 0x02C3A1u);
        EXPECT_EQ(info->product_id, 6u);
        EXPECT_STREQ(info->build_time, "12:34:56");
        EXPECT_STREQ(info->build_date, "Jan  1 2012");
        EXPECT_EQ(info->board_serial, 0u) << "files carry no board serial";
    }
}

TEST(FirmwareFile, TextFormNumbersAreHexTextsUpToANul)
{
    // The fields give SDK 1.2, vendor 0x02C3A1, product 6 and application major 3. The minor "G4"
    // starts with a non-hex character, and "\n rest" lies after the 36 + 31 = 67 bytes of the
    // block.
    std::string file = kTextMarker + text_fields("0001", "0002", "02C3A1", "6", "0003", "G4") + "\n rest";
    auto info = scan(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sdk_version, 1u << 24 | 2u << 20);
    EXPECT_EQ(info->vendor_id, 0x02C3A1u);
    EXPECT_EQ(info->product_id, 6u);
    EXPECT_EQ(info->application_version, 3u << 24) << "a field starting with a non-hex character gives 0";
    EXPECT_EQ(info->build_time[0], '\0');
}

TEST(FirmwareFile, TextFormAfterWhitespaceIsReadFromTheNotedPosition)
{
    // One space before the marker word: the block starts at that space, so every field is read
    // one byte early (here the marker's last character joins the SDK major text).
    std::string file = " " + kTextMarker + text_fields("0001", "0002", "02C3A1", "6", "0003", "0004");
    auto info = scan(file);
    ASSERT_TRUE(info);
    // The SDK major text read is the marker's last character '4' followed by "0001", giving
    // 0x40001. Shifted left by 24, only its low byte 01 stays, so only the top byte is compared.
    EXPECT_EQ(info->sdk_version >> 24, (0x40001u << 24) >> 24);
    EXPECT_TRUE(same(*info, *reference_scan(file)));
}

TEST(FirmwareFile, RecordFormWinsInAWordAndTheFirstWordWins)
{
    const std::string record = record_bytes(1, 2, 3, 4);
    // Text marker first, record marker later in the same word: the record form.
    std::string both = kTextMarker + "x" + kRecordMarker + "_" + record;
    auto info = scan(both);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->product_id, 4u) << "the record marker's own offset";
    EXPECT_TRUE(same(*info, *reference_scan(both)));
    // A text word before a record word: the text form, the later marker is ignored.
    std::string first = kTextMarker + text_fields("1", "0", "5", "7", "1", "0") + " " + kRecordMarker + "_" + record;
    info = scan(first);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->product_id, 7u);
    EXPECT_EQ(info->vendor_id, 5u);
}

TEST(FirmwareFile, ShortFilesLeaveTheRestZero)
{
    const std::string record = record_bytes(0x11223344, 0x55667788, 9, 10);
    // Six record bytes give the SDK word whole (44 33 22 11) and two bytes of the application word
    // (88 77), so application_version is 0x7788 and everything after it is zero.
    auto info = scan(kRecordMarker + "_" + record.substr(0, 6));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sdk_version, 0x11223344u);
    EXPECT_EQ(info->application_version, 0x7788u);
    EXPECT_EQ(info->vendor_id, 0u);

    info = scan(kRecordMarker); // the marker is the file's last word
    ASSERT_TRUE(info);
    EXPECT_TRUE(same(*info, FL_GET_APP_INFO_RETURN {}));

    info = scan(kTextMarker + std::string("0001")); // the block ends inside the first field
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sdk_version, 1u << 24);
    EXPECT_EQ(info->vendor_id, 0u);
}

TEST(FirmwareFile, HostileTextFieldsStayInsideTheBlock)
{
    // No NUL anywhere: every field runs to the end of the 67 bytes and overflows 32 bits.
    std::string file = kTextMarker + std::string(31, 'F') + std::string(4096, 'F');
    auto info = scan(file);
    ASSERT_TRUE(info);
    // Overflowing texts come out as 0xFFFFFFFF; the SDK word keeps 0xFF000000 from the major and
    // 0xFFF00000 from the minor, together 0xFFF00000.
    EXPECT_EQ(info->vendor_id, 0xFFFFFFFFu);
    EXPECT_EQ(info->product_id, 0xFFFFFFFFu);
    EXPECT_EQ(info->sdk_version, 0xFFF00000u);
    EXPECT_TRUE(same(*info, *reference_scan(file)));
}

TEST(FirmwareFile, ALongWordAndAMarkerAcrossReadChunksAreFound)
{
    const std::string record = record_bytes(7, 8, 9, 10);
    // The leads put the marker's start just before, exactly on, and well past multiples of 65536
    // bytes, inside one long word.
    for (std::size_t lead : { std::size_t(65536 - 10), std::size_t(65536), std::size_t(3 * 65536 + 17) }) {
        SCOPED_TRACE(lead);
        std::string file = std::string(lead, 'A') + kRecordMarker + "_" + record;
        auto info = scan(file);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->product_id, 10u);
    }
}

TEST(FirmwareFile, NoWholeMarkerNoInformation)
{
    EXPECT_FALSE(scan(""));
    EXPECT_FALSE(scan(" \n\t "));
    // A space inside the record marker splits it over two words, so no single word holds it whole.
    EXPECT_FALSE(scan(kRecordMarker.substr(0, 18) + " " + kRecordMarker.substr(18) + record_bytes(1, 2, 3, 4)));
    EXPECT_FALSE(scan(kTextMarker.substr(0, 35)));
}

TEST(FirmwareFile, AgreesWithAWordByWordReadingOnRandomFiles)
{
    // A fixed seed makes every run build the same 2000 files, so a round number reported on
    // failure can be reproduced.
    std::mt19937 random(20240611);
    // The pieces mix whitespace that >> skips, a NUL that it does not skip, whole and partial
    // markers, and hex and non-hex texts. Markers thus land inside words, after whitespace and at
    // the very end.
    const std::string pieces[] = { " ", "\n", "\r\n", "\t", "\v\f", "x", "0001", std::string(1, '\0'),
                                   kRecordMarker, kTextMarker, kRecordMarker.substr(0, 20),
                                   kTextMarker.substr(10), "FFFF", "G" };
    for (int round = 0; round < 2000; ++round) {
        std::string file;
        int count = std::uniform_int_distribution<int>(0, 40)(random);
        for (int n = 0; n < count; ++n)
            file += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
        auto expected = reference_scan(file);
        auto found = scan(file);
        ASSERT_EQ(found.has_value(), expected.has_value()) << "round " << round;
        if (found) {
            ASSERT_TRUE(same(*found, *expected)) << "round " << round;
        }
    }
}

class FirmwareFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder name carries the process id and the test's name, so concurrent runs and
        // separate tests do not share files; TearDown removes the folder with everything made
        // inside it.
        m_dir = std::filesystem::temp_directory_path()
            / ("krel_fw_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& bytes)
    {
        std::string path = (m_dir / name).string();
        // The temporary stream closes at the end of this statement, so the whole file is written
        // before its path is returned; binary mode keeps NULs and other bytes as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path m_dir;
};

TEST_F(FirmwareFileOnDisk, ReadsAGoodFile)
{
    // The 1000 bytes of 0x7f form one word, so the next extraction begins at 1000 and skips the
    // space. The record then starts at 1000 + 0 + 37, right after the marker.
    std::string path = write("good.bin", std::string(1000, '\x7f') + " " + kRecordMarker + record_bytes(0x01000000, 0x02100003, 0x02C3A1, 6) + std::string(5000, '\0'));
    FL_GET_APP_INFO_RETURN info = krel::sorn::firmware_file_info(path);
    EXPECT_EQ(info.vendor_id, 0x02C3A1u);
    EXPECT_EQ(info.application_version, 0x02100003u);
}

TEST_F(FirmwareFileOnDisk, RaisesTheFileAndFirmwareErrors)
{
    struct row {
        std::string path;
        std::string description;
        std::string chain;
        std::string expression;
    };
    // The FIFO, the link to /dev/zero and the folder are made before the rows, so each row's path
    // already exists when firmware_file_info is called.
    const std::string fifo = (m_dir / "fifo.bin").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = (m_dir / "zero.bin").string();
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string folder = (m_dir / "folder.bin").string();
    std::filesystem::create_directory(folder);
    const std::string missing = (m_dir / "missing.bin").string();
    const row rows[] = {
        { missing, "File open error", "xptn_resource_file->xptn_resource", ": \"" + missing + " is missing\"" },
        // Refused without being read: nothing blocks, nothing reads without end.
        { fifo, "File open error", "xptn_resource_file->xptn_resource", ": \"" + fifo + " refused (it is a FIFO)\"" },
        { zero, "File open error", "xptn_resource_file->xptn_resource", ": \"" + zero + " refused (it is a device)\"" },
        { folder, "File open error", "xptn_resource_file->xptn_resource", ": \"" + folder + " refused (it is a folder)\"" },
        { write("empty.bin", ""), "Invalid firmware binary", "xptn_resource_firmware->xptn_resource", ": \"true\"" },
        { write("plain.bin", "no marker in here\n"), "Invalid firmware binary", "xptn_resource_firmware->xptn_resource", ": \"true\"" },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        try {
            krel::sorn::firmware_file_info(r.path);
            ADD_FAILURE() << "nothing raised";
        } catch (const krel::sorn::xptn_resource& e) {
            EXPECT_EQ(e.description, r.description);
            EXPECT_EQ(e.chain, r.chain);
            // Only the end of function is compared: it closes with the failed check's expression,
            // or, for the file errors, the path and reason in quotes.
            EXPECT_EQ(e.function.substr(e.function.size() - r.expression.size()), r.expression);
            EXPECT_NE(e.function.find("firmware_file_info"), std::string::npos);
        }
    }
}

} // namespace
