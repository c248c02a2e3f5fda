// The firmware loader window of a simulated mixer, driven with literal quadlets as the control
// panel drives it: listing, application information, upload, checksum, create, delete, reset,
// test mode, memory reads, and the knobs that slow it down or break it.

#include "FakeBusPort.h"
#include "LoaderWire.h"

#include <sim/mixer/FirmwareImage.h>
#include <sim/mixer/FirmwareLoaderMap.h>
#include <sim/mixer/MixerFactory.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sim::test {
namespace {

using ::testing::ElementsAre;

// Byte offset of the application version register in the mixer's register window. The reset tests
// read it to see whether a new image's version took over or the running one stayed.
constexpr uint32_t kVersionRegister = 0x88;

// Each test plugs a fresh mixer into the one FakeBusPort member. Plugging again replaces the mixer
// but keeps the same port object, so the port's counters and clock carry over to the new mixer.
class FirmwareLoaderTest : public ::testing::Test {
protected:
    // Must run before any command, since the mixer pointer starts null. The 7 passed to make_mixer
    // is what the serial quadlet of the app-info result reports.
    void plug(const MixerKnobs& knobs = {}, Product product = Product::zelk_i_mixer)
    {
        mixer = make_mixer(product, 7, knobs);
        mixer->attached(port);
    }

    // Returns the opcode, status and progress words read straight after the write. A delayed or
    // silent command therefore still shows its execute bit here.
    std::vector<uint32_t> command(uint32_t opcode, const std::vector<uint32_t>& parameters = {})
    {
        return loader_command(*mixer, opcode, parameters);
    }

    // The names the listing reports, index 0 upward until the first failure.
    std::vector<std::string> listing()
    {
        // The loop stops only on a nonzero status word; the execute bit is not checked. It
        // therefore needs commands that finish inside the write, as they do without the delay or
        // silence knobs.
        std::vector<std::string> names;
        for (uint32_t index = 0;; ++index) {
            if (command(kImageInfo, {index})[1] != 0)
                return names;
            // 46 quadlets make the 184-byte image record, and its first 4 quadlets hold the
            // 16-byte name.
            const std::vector<uint32_t> record = loader_result(*mixer, 46);
            names.push_back(unpack_text(record.data(), 4));
        }
    }

    // The read must succeed at once. The data area is then read as 1000 quadlets, the 4000-byte
    // maximum, whatever count was asked for, and callers use only the first count bytes.
    std::vector<uint32_t> memory(uint32_t address, uint32_t count)
    {
        EXPECT_EQ(command(kMemoryRead, {address, count}), (std::vector<uint32_t> {kMemoryRead, 0, 0}));
        return read_quadlets(*mixer, kLoaderMemoryData, 1000);
    }

    FakeBusPort port;
    std::unique_ptr<SornMixer> mixer;
};

// --- Listing and information ---

TEST_F(FirmwareLoaderTest, ListsTheFactoryImagesWithTheirRecords)
{
    plug();
    // Five factory images, listed in flash address order.
    EXPECT_THAT(listing(), ElementsAre("redboot", "sorn", "eap_defaults", "redboot config", "fis directory"));

    // The application image: 184-byte record, name packed first byte lowest.
    EXPECT_THAT(command(kImageInfo, {1}), ElementsAre(0x00000000, 0, 0));
    // Besides the name, the record carries the image's flash address 0xFF010000, which is where
    // the memory-read test finds the image's bytes. Quadlet 9 is left unchecked.
    const std::vector<uint32_t> record = loader_result(*mixer, 46);
    EXPECT_THAT(std::vector<uint32_t>(record.begin(), record.begin() + 13),
                ElementsAre(0x6E726F73, 0, 0, 0, 0xFF010000, 0x30000, 0x30000, 0x30040, 0x2A000, ::testing::_, 7,
                            3, 5));
    // unpack_text counts quadlets: the build time fills 14-29 and the date 30-45, 16 quadlets
    // each, and 30 + 16 = 46 ends the record.
    EXPECT_EQ(unpack_text(&record[14], 16), "14:32:07");
    EXPECT_EQ(unpack_text(&record[30], 16), "Mar 12 2010");

    // Past the last image: a failure at once, so the listing stops without a time-out.
    EXPECT_THAT(command(kImageInfo, {5}), ElementsAre(0x00000000, 1, 0));

    // No EAP on the Quennet: no "eap_defaults".
    plug({}, Product::zelk_quennet);
    // Replugging with another product rebuilds the mixer from that product's profile.
    EXPECT_THAT(listing(), ElementsAre("redboot", "sorn", "redboot config", "fis directory"));
}

TEST_F(FirmwareLoaderTest, ReportsTheRunningApplication)
{
    plug();
    // A first word of 0x0C is the opcode with execute clear, so the command has finished; status 0
    // is success.
    EXPECT_THAT(command(kGetAppInfo), ElementsAre(0x0000000C, 0, 0));
    // 37 quadlets: four numbers, the build time at 4-19, the date at 20-35 and the board serial at
    // 36. The time is packed low byte first, as the two words below show.
    const std::vector<uint32_t> info = loader_result(*mixer, 37);
    EXPECT_THAT(std::vector<uint32_t>(info.begin(), info.begin() + 6),
                ElementsAre(0x03500000, 0x01000B00, 0x02C3A1, 6, 0x333A3431 /* "14:3" */, 0x37303A32 /* "2:07" */));
    EXPECT_EQ(unpack_text(&info[20], 16), "Mar 12 2010");
    EXPECT_EQ(info[36], 7u) << "board serial: the GUID's serial number";

    // The product id comes first, then the vendor id 0x02C3A1 as lowercase hexadecimal text packed
    // low byte first.
    EXPECT_THAT(command(kRunningVersion), ElementsAre(0x0000000A, 0, 0));
    EXPECT_THAT(loader_result(*mixer, 7), ElementsAre(6, 0x33633230 /* "02c3" */, 0x00003161 /* "a1" */, 1, 0, 0, 0));

    EXPECT_THAT(command(kFlashInfo), ElementsAre(0x00000007, 0, 0));
    // Flash start, end, block size and block count: (0xFF100000 - 0xFF000000) / 0x10000 = 16
    // blocks.
    EXPECT_THAT(loader_result(*mixer, 4), ElementsAre(0xFF000000, 0xFF100000, 0x10000, 16));
    // No capability bits by default; bit 0 appears only with loader_create_replaces.
    EXPECT_EQ(read_quadlet(*mixer, kLoaderCapabilities), 0u);

    // The version knob moves the application version with the version register.
    MixerKnobs knobs;
    knobs.version = 0x01200000;
    // plug replaces the mixer built above with one that has the version knob set.
    plug(knobs);
    command(kGetAppInfo);
    // Quadlet 1 of the app-info result is the application version.
    EXPECT_EQ(loader_result(*mixer, 2)[1], 0x01200000u);
}

TEST_F(FirmwareLoaderTest, OldFirmwareRefusesAppInfoButReportsItsVersion)
{
    MixerKnobs knobs;
    knobs.loader_old_firmware = true;
    plug(knobs);
    // Status 6 is the same status an unused opcode gets. The running-version command still
    // succeeds.
    EXPECT_THAT(command(kGetAppInfo), ElementsAre(0x0000000C, 6, 0));
    EXPECT_THAT(command(kRunningVersion), ElementsAre(0x0000000A, 0, 0));
}

TEST_F(FirmwareLoaderTest, MemoryReadReturnsFlashBytesPackedLowByteFirst)
{
    plug();
    // The application image starts "ZELK\nB3F...".
    const std::vector<uint32_t> data = memory(0xFF010000, 8);
    // The 8 requested bytes fill two quadlets packed low byte first. The third quadlet, past the
    // count, reads 0.
    EXPECT_THAT(std::vector<uint32_t>(data.begin(), data.begin() + 3), ElementsAre(0x4B4C455A, 0x4633420A, 0));

    // The whole of "eap_defaults" in chunks of 4000: its text, then a NUL.
    const FlashImage* defaults = mixer->firmware_loader().flash().find("eap_defaults");
    // Flash is inspected directly to learn this image's length and address.
    ASSERT_NE(defaults, nullptr);
    std::string text;
    // Chunks are at most 4000 bytes, the largest memory read the loader allows. For example, a
    // 9000-byte image reads as 4000, 4000 and 1000.
    for (uint32_t offset = 0; offset < defaults->length; offset += 4000) {
        const uint32_t count = std::min<uint32_t>(4000, defaults->length - offset);
        const std::vector<uint32_t> chunk = memory(defaults->flash_address + offset, count);
        // Byte i sits in quadlet i / 4 at bit shift 8 * (i % 4).
        for (uint32_t i = 0; i < count; ++i)
            text.push_back(char(chunk[i / 4] >> (8 * (i % 4))));
    }
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    // Exactly one NUL, at the very end, with none inside the text.
    EXPECT_EQ(text.find('\0'), text.size() - 1);
    EXPECT_NE(text.find("<EAP_DESC><VER VERSION=\"1\"/><CURR_CFG><MODE ID=\"0\"><ROUTER NUM_ROUTES=\"32\""),
              std::string::npos);
    // The C++ literal escapes each backslash, so the flash holds two backslashes between the
    // names.
    EXPECT_NE(text.find("NAMES=\"Mic 1\\\\Mic 2\\\\"), std::string::npos) << "backslashes written twice";
    EXPECT_NE(text.find("<MIXERS NUM_MIXERS=\"2\"><MIXER ID=\"0\" NAME=\"Phones\""), std::string::npos);
}

// --- Upload, checksum, create, delete ---

TEST_F(FirmwareLoaderTest, SmallUploadChecksumCreateAndReadBack)
{
    plug();
    // "ABCDEF": two data quadlets; the padding of the second is left over and ignored.
    EXPECT_THAT(command(kUpload, {0, 6, 0x44434241, 0xEEEE4645}), ElementsAre(0x00000003, 0, 0));
    // The checksum covers only the 6 counted bytes, so the 0xEE padding adds nothing: 65 + 66 +
    // ... + 70 = 405.
    EXPECT_THAT(command(kUploadChecksum, {6}), ElementsAre(0x00000004, 0, 0));
    EXPECT_THAT(loader_result(*mixer, 1), ElementsAre(0x195)); // 0x41 + ... + 0x46

    // Create takes the length, two words equal to the factory application's 0x30000 and 0x30040,
    // and then the four name quadlets.
    EXPECT_THAT(command(kImageCreate, joined({6, 0x30000, 0x30040}, name_quadlets("tiny"))),
                ElementsAre(0x00000002, 0, 0));
    // "tiny" appears between eap_defaults and redboot config because the listing follows flash
    // address order.
    EXPECT_THAT(listing(), ElementsAre("redboot", "sorn", "eap_defaults", "tiny", "redboot config", "fis directory"));
    command(kImageInfo, {3});
    // Nine quadlets reach past the name to the address and the two words. "tiny" got 0xFF050000,
    // the first free block.
    const std::vector<uint32_t> record = loader_result(*mixer, 9);
    EXPECT_THAT(std::vector<uint32_t>(record.begin() + 4, record.end()),
                ElementsAre(0xFF050000, 0x30000, 0x10000, 0x30040, 6));
    // Past the image's length the block reads erased.
    const std::vector<uint32_t> data = memory(0xFF050000, 8);
    // The second quadlet shows that the 0xEE padding never reached flash: only the 6 bytes inside
    // the length are written.
    EXPECT_THAT(std::vector<uint32_t>(data.begin(), data.begin() + 2), ElementsAre(0x44434241, 0xFFFF4645));
}

TEST_F(FirmwareLoaderTest, ChunkedUploadStagesEveryByte)
{
    plug();
    // 2048 + 1500 = 3548 bytes of filler generated from seed 42.
    const std::vector<uint8_t> file = filler_bytes(2048 + 1500, 42);
    upload(*mixer, file); // chunks 1024, 1024, 1024, 476
    EXPECT_EQ(mixer->firmware_loader().staging(), file);
    uint32_t sum = 0;
    for (uint8_t byte : file)
        sum += byte;
    EXPECT_THAT(command(kUploadChecksum, {uint32_t(file.size())}), ElementsAre(0x00000004, 0, 0));
    EXPECT_EQ(loader_result(*mixer, 1)[0] & 0xFF, sum & 0xFF);

    // A 2048-byte file ends with an empty chunk at 2048; a new upload at offset 0 starts over.
    const std::vector<uint8_t> even = filler_bytes(2048, 43);
    // The final empty chunk is just {2048, 0}, since the helper stops only on a chunk shorter than
    // 1024: (0 + 11) / 4 = 2 quadlets.
    upload(*mixer, even);
    EXPECT_EQ(mixer->firmware_loader().staging(), even);

    // Exactly 16 characters fill all four name quadlets. The two words after the length are 0
    // here.
    EXPECT_THAT(command(kImageCreate, joined({2048, 0, 0}, name_quadlets("sixteen-char-nam"))),
                ElementsAre(0x00000002, 0, 0));
    const FlashImage* image = mixer->firmware_loader().flash().find("sixteen-char-nam");
    ASSERT_NE(image, nullptr) << "a 16-character name has no terminator";
    EXPECT_EQ(mixer->firmware_loader().flash().data(*image), even);
}

TEST_F(FirmwareLoaderTest, DeleteKeepsTheStagedUploadAndGuardsTheBootLoader)
{
    plug();
    // 3000 bytes fit inside one 0x10000-byte block.
    upload(*mixer, filler_bytes(3000, 5));
    EXPECT_THAT(command(kImageCreate, joined({3000, 0, 0}, name_quadlets("extra"))), ElementsAre(2, 0, 0));
    // Create over an existing name needs "create replaces" (capability bit 0), which is off.
    EXPECT_THAT(command(kImageCreate, joined({3000, 0, 0}, name_quadlets("extra"))), ElementsAre(2, 2, 0));

    // The panel's order: upload, delete, create.
    EXPECT_THAT(command(kImageDelete, name_quadlets("extra")), ElementsAre(1, 0, 0));
    // Delete removes the entry but keeps the staged 3000 bytes, so the create below needs no new
    // upload.
    EXPECT_EQ(mixer->firmware_loader().flash().find("extra"), nullptr);
    // "extra" sat at 0xFF050000, the first free block after the factory images.
    EXPECT_EQ(memory(0xFF050000, 4)[0], 0xFFFFFFFFu) << "deleted blocks are erased";
    EXPECT_THAT(command(kImageCreate, joined({3000, 0, 0}, name_quadlets("extra"))), ElementsAre(2, 0, 0));

    struct Case {
        const char* name;
        uint32_t status;
    };
    // Status 7 protects the boot loader and both directory images. An unknown name gets 1, and an
    // empty name gets 5, as a create without a name does.
    const Case cases[] = {{"redboot", 7}, {"redboot config", 7}, {"fis directory", 7}, {"missing", 1}, {"", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(command(kImageDelete, name_quadlets(c.name)), ElementsAre(1, c.status, 0));
    }
    // Five factory images plus "extra": none of the refused deletes removed anything.
    EXPECT_EQ(listing().size(), 6u);
}

TEST_F(FirmwareLoaderTest, CreateReplacesWhenTheCapabilitySaysSo)
{
    MixerKnobs knobs;
    knobs.loader_create_replaces = true;
    plug(knobs);
    // The knob sets capability bit 0.
    EXPECT_EQ(read_quadlet(*mixer, kLoaderCapabilities), 1u);
    const std::vector<uint8_t> first = filler_bytes(100, 1);
    const std::vector<uint8_t> second = filler_bytes(200, 2);
    upload(*mixer, first);
    command(kImageCreate, joined({100, 0, 0}, name_quadlets("extra")));
    upload(*mixer, second);
    // Status 0 here, where the previous test got 2 for the same second create.
    EXPECT_THAT(command(kImageCreate, joined({200, 0, 0}, name_quadlets("extra"))), ElementsAre(2, 0, 0));
    const FlashImage* image = mixer->firmware_loader().flash().find("extra");
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(mixer->firmware_loader().flash().data(*image), second);
    // Still 6 entries: the image was replaced in place, not listed twice.
    EXPECT_EQ(listing().size(), 6u);
    // The boot loader cannot be replaced either.
    EXPECT_THAT(command(kImageCreate, joined({200, 0, 0}, name_quadlets("redboot"))), ElementsAre(2, 7, 0));
}

TEST_F(FirmwareLoaderTest, RefusesParametersOutsideItsLimits)
{
    plug();
    // Stages 16 bytes (four data quadlets), so a count of 17 below exceeds what was staged.
    command(kUpload, {0, 16, 1, 2, 3, 4});
    struct Case {
        const char* name;
        uint32_t opcode;
        std::vector<uint32_t> parameters;
        uint32_t status;
    };
    // For example, 0xFF0FFFFC + 8 runs 4 bytes past the flash end at 0xFF100000.
    const Case cases[] = {
        {"upload chunk over 1024", kUpload, {0, 1025}, 4},
        {"upload past the staging buffer", kUpload, {0x100000, 1}, 4},
        {"checksum over more than was staged", kUploadChecksum, {17}, 4},
        {"create longer than the staged bytes", kImageCreate, joined({17, 0, 0}, name_quadlets("x")), 4},
        {"create of nothing", kImageCreate, joined({0, 0, 0}, name_quadlets("x")), 5},
        {"create without a name", kImageCreate, joined({16, 0, 0}, name_quadlets("")), 5},
        {"memory read over 4000", kMemoryRead, {0xFF000000, 4001}, 4},
        {"memory read past the flash end", kMemoryRead, {0xFF0FFFFC, 8}, 4},
        {"memory read below the flash", kMemoryRead, {0x1000, 4}, 4},
        {"test with the wrong selector", kTest, {11, 1, 0}, 5},
        {"test mode 16", kTest, {10, 16, 0}, 5},
        {"unused opcode 9", 9, {}, 6},
        {"unused opcode 11", 11, {}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(command(c.opcode, c.parameters), ElementsAre(c.opcode, c.status, 0));
    }
    // None of the refused commands created or removed an image, or changed the 16 staged bytes.
    EXPECT_EQ(listing().size(), 5u);
    EXPECT_EQ(mixer->firmware_loader().staging().size(), 16u);
}

TEST_F(FirmwareLoaderTest, TestMode)
{
    plug();
    EXPECT_FALSE(mixer->firmware_loader().test_mode());
    // Selector 10, mode 3. The first word 6 is the test opcode with execute clear.
    EXPECT_THAT(command(kTest, {10, 3, 0}), ElementsAre(6, 0, 0));
    // test_mode reports the selected mode and reads false when test mode is off.
    EXPECT_EQ(mixer->firmware_loader().test_mode(), 3u);

    MixerKnobs knobs;
    knobs.loader_no_test_mode = true;
    // The knob makes the same command fail with status 6 and leaves test mode off.
    plug(knobs);
    EXPECT_THAT(command(kTest, {10, 3, 0}), ElementsAre(6, 6, 0));
    EXPECT_FALSE(mixer->firmware_loader().test_mode());
}

// --- Reset ---

TEST_F(FirmwareLoaderTest, ResetStartsTheUploadedApplicationAndAsksForABusReset)
{
    plug();
    AppInfo next;
    next.sdk_version = 0x03600000;
    next.application_version = 0x02100000; // 2.1
    next.vendor_id = 0x02C3A1;
    next.product_id = 6;
    next.build_time = "10:00:00";
    next.build_date = "Jan 01 2011";
    // 5000 bytes with the application record inside, which fit in one block.
    upload(*mixer, make_application_image(next, 5000, 9));
    // The running application is deleted before its replacement is created, the panel's order.
    EXPECT_THAT(command(kImageDelete, name_quadlets("sorn")), ElementsAre(1, 0, 0));
    // The new image takes block 1, freed by the delete and the first free block, so it keeps index
    // 1 in the listing.
    EXPECT_THAT(command(kImageCreate, joined({5000, 0x30000, 0x30040}, name_quadlets("sorn"))), ElementsAre(2, 0, 0));
    // Test mode 2 is set so the reset can be seen to clear it.
    command(kTest, {10, 2, 0});
    EXPECT_EQ(port.bus_reset_requests, 0);

    // Reset: no parameters, not polled by the host; the chip is back with the bit clear.
    EXPECT_EQ(write_quadlets(*mixer, kLoaderOpcode, {kExecute | kReset}), fw::RCode::complete);
    // One bus reset request and one counted restart, both done inside the write.
    EXPECT_EQ(port.bus_reset_requests, 1);
    EXPECT_EQ(mixer->firmware_loader().restarts(), 1u);
    // Opcode, status and progress all read 0 after the restart.
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 3), ElementsAre(0, 0, 0));
    EXPECT_TRUE(mixer->firmware_loader().staging().empty());
    EXPECT_FALSE(mixer->firmware_loader().test_mode());

    command(kGetAppInfo);
    const std::vector<uint32_t> info = loader_result(*mixer, 37);
    // These values come from the new image's record, not the factory one.
    EXPECT_THAT(std::vector<uint32_t>(info.begin(), info.begin() + 4), ElementsAre(0x03600000, 0x02100000, 0x02C3A1, 6));
    EXPECT_EQ(unpack_text(&info[4], 16), "10:00:00");
    // The serial belongs to the board, not to the image.
    EXPECT_EQ(info[36], 7u) << "the board keeps its serial";
    // The version register follows the new application version.
    EXPECT_EQ(read_quadlet(*mixer, kVersionRegister), 0x02100000u);
    // The new image's directory entry carries its own SDK version and build.
    command(kImageInfo, {1});
    const std::vector<uint32_t> record = loader_result(*mixer, 46);
    // Quadlets 11-12 and the date of directory entry 1 now come from the new image.
    EXPECT_THAT(std::vector<uint32_t>(record.begin() + 11, record.begin() + 13), ElementsAre(3, 6));
    EXPECT_EQ(unpack_text(&record[30], 16), "Jan 01 2011");
}

TEST_F(FirmwareLoaderTest, ResetIntoAnImageWithoutInformationKeepsTheRunningApplication)
{
    plug();
    // Filler bytes carry no application record.
    upload(*mixer, filler_bytes(3000, 77));
    command(kImageDelete, name_quadlets("sorn"));
    command(kImageCreate, joined({3000, 0x30000, 0x30040}, name_quadlets("sorn")));
    const AppInfo before = mixer->firmware_loader().app_info();
    write_quadlets(*mixer, kLoaderOpcode, {kExecute | kReset});
    EXPECT_EQ(port.bus_reset_requests, 1);
    // With no record to read, both the app info and the power-on version 0x01000B00 stay.
    EXPECT_EQ(mixer->firmware_loader().app_info(), before);
    EXPECT_EQ(read_quadlet(*mixer, kVersionRegister), 0x01000B00u);
}

// --- Knobs: delay, progress, silence ---

TEST_F(FirmwareLoaderTest, DelayedCommandKeepsTheExecuteBitUntilDone)
{
    MixerKnobs knobs;
    knobs.loader_command_delay_ms = 100;
    knobs.loader_progress_words = 4; // only long commands report progress
    plug(knobs);
    // Busy with status 0. Image info is not a long command, so its progress word stays 0.
    EXPECT_THAT(command(kImageInfo, {0}), ElementsAre(0x80000000, 0, 0));
    // A second command while one runs is ignored.
    EXPECT_EQ(write_quadlets(*mixer, kLoaderOpcode, {kExecute | kFlashInfo}), fw::RCode::complete);
    // At 99 ms the command is still busy; it completes at exactly 100 ms.
    port.advance_ms(99);
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 3), ElementsAre(0x80000000, 0, 0));
    port.advance_ms(1);
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 3), ElementsAre(0x00000000, 0, 0));
    // The result is the image-info one, so the flash-info command written while busy never ran.
    EXPECT_EQ(loader_result(*mixer, 1)[0], 0x62646572u) << "\"redb\": the image-info result";

    // A reset waits for its delay as well, then restarts.
    write_quadlets(*mixer, kLoaderOpcode, {kExecute | kReset});
    // The reset waits out the same 100 ms delay before asking for a bus reset.
    EXPECT_EQ(port.bus_reset_requests, 0);
    port.advance_ms(100);
    EXPECT_EQ(port.bus_reset_requests, 1);
}

TEST_F(FirmwareLoaderTest, LongCommandsReportProgressWords)
{
    MixerKnobs knobs;
    knobs.loader_command_delay_ms = 400;
    knobs.loader_progress_words = 4;
    plug(knobs);
    // An upload chunk is not a long command: no progress word, just the delay.
    EXPECT_THAT(command(kUpload, {0, 100}), ElementsAre(0x80000003, 0, 0));
    // After the 400 ms delay the upload has finished.
    port.advance_ms(400);
    ASSERT_FALSE(mixer->firmware_loader().busy());

    // 2 seconds allowed, 4 steps: 0x8200_4000 + steps done.
    EXPECT_THAT(command(kImageCreate, joined({100, 0, 0}, name_quadlets("x"))), ElementsAre(0x80000002, 0, 0x82004000));
    // The steps come every 400 / 4 = 100 ms, and the low bits of the progress word count the
    // finished steps.
    std::vector<uint32_t> seen;
    for (int i = 0; i < 4; ++i) {
        port.advance_ms(100);
        seen.push_back(read_quadlets(*mixer, kLoaderOpcode, 3)[2]);
    }
    EXPECT_THAT(seen, ElementsAre(0x82004001, 0x82004002, 0x82004003, 0x82004004));
    // After the fourth step, execute clears with status 0.
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 2), ElementsAre(0x00000002, 0));
    // The next command starts with a clean progress word.
    EXPECT_THAT(command(kImageInfo, {0}), ElementsAre(0x80000000, 0, 0));
}

TEST_F(FirmwareLoaderTest, StoppedProgressNeverCompletes)
{
    MixerKnobs knobs;
    knobs.loader_command_delay_ms = 400;
    knobs.loader_progress_words = 4;
    knobs.loader_stops_progress = true;
    plug(knobs);
    // Delete is a long command, so progress starts at step 0.
    EXPECT_THAT(command(kImageDelete, name_quadlets("eap_defaults")), ElementsAre(0x80000001, 0, 0x82004000));
    port.advance_ms(200);
    // At 200 ms two steps are done; after that the word never moves.
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 3), ElementsAre(0x80000001, 0, 0x82004002));
    port.advance_ms(60000);
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 3), ElementsAre(0x80000001, 0, 0x82004002));
    // The delete never took effect.
    EXPECT_NE(mixer->firmware_loader().flash().find("eap_defaults"), nullptr);
}

TEST_F(FirmwareLoaderTest, SilentLoaderNeverAnswersUntilUnplugged)
{
    MixerKnobs knobs;
    knobs.loader_silent = true;
    plug(knobs);
    // The command stays busy forever.
    EXPECT_THAT(command(kGetAppInfo), ElementsAre(0x8000000C, 0, 0));
    port.advance_ms(60000);
    EXPECT_THAT(command(kRunningVersion), ElementsAre(0x8000000C, 0, 0)) << "still busy with the first";
    // Nothing is scheduled, so no advance of the clock can finish the command.
    EXPECT_EQ(port.pending_actions(), 0u);

    // Unplugged, it comes back idle with the command marked unfinished.
    mixer->detached();
    // Detaching clears execute and leaves status 8.
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 2), ElementsAre(0x0000000C, 8));
}

TEST_F(FirmwareLoaderTest, BadChecksumIsOneOff)
{
    MixerKnobs knobs;
    knobs.loader_bad_checksum = true;
    plug(knobs);
    // Same bytes as the small upload, whose true checksum is 0x195.
    command(kUpload, {0, 6, 0x44434241, 0x00004645});
    EXPECT_THAT(command(kUploadChecksum, {6}), ElementsAre(4, 0, 0));
    // The knob reports one more than the true sum, 0x195 + 1.
    EXPECT_THAT(loader_result(*mixer, 1), ElementsAre(0x196));
}

// --- The window ---

TEST_F(FirmwareLoaderTest, WindowAccess)
{
    plug();
    struct Case {
        const char* name;
        fw::Offset48 offset;
        size_t len;
        fw::RCode read;
        fw::RCode write;
    };
    // The loader window spans 4 KiB from 0xFFFFE0100000. The 176-byte block covers the read-only
    // status and capability words, so writing it fails. An upload chunk is 8 + 1024 bytes from
    // 0x2C, (1024 + 11) / 4 = 258 quadlets. 0x34 + 4000 stays inside 0x1000.
    const Case cases[] = {
        {"the 44-quadlet block", 0xFFFFE0100000, 176, fw::RCode::complete, fw::RCode::type_error},
        {"status word", 0xFFFFE0100008, 4, fw::RCode::complete, fw::RCode::type_error},
        {"capability word", 0xFFFFE0100010, 4, fw::RCode::complete, fw::RCode::type_error},
        {"a full upload chunk", 0xFFFFE010002C, 1032, fw::RCode::complete, fw::RCode::complete},
        {"memory data", 0xFFFFE0100034, 4000, fw::RCode::complete, fw::RCode::complete},
        {"last quadlet", 0xFFFFE0100FFC, 4, fw::RCode::complete, fw::RCode::complete},
        {"past the window", 0xFFFFE0101000, 4, fw::RCode::address_error, fw::RCode::address_error},
        {"unaligned", 0xFFFFE010002E, 4, fw::RCode::type_error, fw::RCode::type_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.len, 0);
        EXPECT_EQ(mixer->read_block(kHostNodeId, c.offset, bytes.data(), bytes.size()), c.read);
        EXPECT_EQ(mixer->write_block(kHostNodeId, c.offset, bytes.data(), bytes.size()), c.write);
    }
    uint64_t old_value = 0;
    // A lock on the opcode word is refused.
    EXPECT_EQ(mixer->compare_swap64(kHostNodeId, 0xFFFFE0100004, 0, 1, old_value), fw::RCode::type_error);
    // Writing the opcode without the execute bit starts nothing.
    EXPECT_EQ(write_quadlets(*mixer, kLoaderOpcode, {kFlashInfo}), fw::RCode::complete);
    // Without execute, the written opcode stays readable as it was written and the status stays 0.
    EXPECT_THAT(read_quadlets(*mixer, kLoaderOpcode, 2), ElementsAre(kFlashInfo, 0));
    // No result is written to the parameter area.
    EXPECT_THAT(loader_result(*mixer, 1), ElementsAre(0));
}

} // namespace
} // namespace sim::test
