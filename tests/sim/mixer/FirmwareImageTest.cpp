// Where the chip finds the application information in an image's bytes, and how its flash
// places images in erase blocks.

#include <sim/mixer/FirmwareImage.h>
#include <sim/mixer/Flash.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace sim::test {
namespace {

std::vector<uint8_t> bytes_of(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A record whose words are distinct, so a shifted read shows.
AppInfo sample_info()
{
    AppInfo info;
    info.sdk_version = 0x03500000;
    info.application_version = 0x01200000;
    info.vendor_id = 0x02C3A1;
    info.product_id = 6;
    info.build_time = "12:00:00";
    info.build_date = "Feb 02 2010";
    return info;
}

std::string record_text()
{
    const std::vector<uint8_t> record = app_info_record(sample_info());
    return std::string(record.begin(), record.end());
}

TEST(FirmwareImage, RecordPositionFollowsTheWordRules)
{
    const std::string marker = kAppInfoRecordMarker;
    struct Case {
        const char* name;
        std::string image;
    };
    // The record is read at P + i + 37, P being where the marker's word was extracted from.
    const Case cases[] = {
        {"marker word at byte 0: one gap byte", marker + "#" + record_text()},
        {"one space before the word: right behind the marker", "ab " + marker + record_text()},
        {"marker inside a word after one space", "ab cd" + marker + record_text()},
        {"record marker wins over the text marker in one word",
         std::string("x ") + kAppInfoTextMarker + marker + record_text()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& image = c.image;
        const std::optional<AppInfo> info = find_app_info(bytes_of(image));
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, sample_info());
    }

    // Two line feeds before the word: the read starts on the marker's last byte ('B'), so every
    // field comes out shifted by one byte, as the panel reads such a file.
    const std::optional<AppInfo> shifted = find_app_info(bytes_of("ab\n\n" + marker + record_text()));
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->sdk_version, 0x50000042u); // 'B', then 00 00 50 of 0x03500000
}

TEST(FirmwareImage, TextFormAndMisses)
{
    // Marker at byte 0; fields at 36, 41, 46, 53, 57, 62 of the 67 bytes.
    std::string text = std::string(kAppInfoTextMarker) + "0003" + '\0' + "0005" + '\0' + "02c3a1" + '\0' + "006"
        + '\0' + "0002" + '\0' + "0001";
    ASSERT_EQ(text.size(), 66u);
    std::optional<AppInfo> info = find_app_info(bytes_of(text));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sdk_version, 0x03500000u);
    EXPECT_EQ(info->vendor_id, 0x02C3A1u);
    EXPECT_EQ(info->product_id, 6u);
    EXPECT_EQ(info->application_version, 0x02100000u);
    EXPECT_TRUE(info->build_time.empty());

    // A field starting with a non-hexadecimal character reads 0.
    text[36] = 'x';
    EXPECT_EQ(find_app_info(bytes_of(text))->sdk_version, 0x00500000u);

    EXPECT_FALSE(find_app_info({}));
    EXPECT_FALSE(find_app_info(bytes_of("no marker in here at all")));
    EXPECT_FALSE(find_app_info(bytes_of(std::string(kAppInfoRecordMarker).substr(1))));

    // A record cut short: what is there is used, the rest reads zero.
    const std::string cut = std::string(kAppInfoRecordMarker) + "#" + record_text().substr(0, 6);
    info = find_app_info(bytes_of(cut));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->sdk_version, 0x03500000u);
    EXPECT_EQ(info->application_version, 0x00000000u);
}

TEST(FirmwareImage, ApplicationImageCarriesItsInformation)
{
    const std::vector<uint8_t> image = make_application_image(sample_info(), 4096, 3);
    EXPECT_EQ(image.size(), 4096u);
    EXPECT_EQ(find_app_info(image), sample_info());
}

TEST(Flash, PlacesImagesInTheFirstFreeRunOfBlocks)
{
    Flash flash;
    EXPECT_EQ(flash.allocate(0), Flash::kStartAddress) << "an image takes at least one block";
    EXPECT_EQ(flash.allocate(Flash::kSizeBytes), Flash::kStartAddress);
    EXPECT_FALSE(flash.allocate(Flash::kSizeBytes + 1));

    FlashImage a;
    a.name = "a";
    a.flash_address = Flash::kStartAddress + Flash::kBlockBytes; // block 1
    flash.write(a, std::vector<uint8_t>(Flash::kBlockBytes + 1, 0xA5)); // blocks 1-2
    FlashImage b;
    b.name = "b";
    b.flash_address = Flash::kStartAddress;
    flash.write(b, {1, 2, 3});

    EXPECT_EQ(flash.images()[0].name, "b") << "listed in address order";
    EXPECT_EQ(flash.images()[1].length, Flash::kBlockBytes + 1);
    EXPECT_EQ(flash.allocate(1), Flash::kStartAddress + 3 * Flash::kBlockBytes);
    EXPECT_FALSE(flash.allocate(13 * Flash::kBlockBytes + 1));
    EXPECT_EQ(flash.read(Flash::kStartAddress, 4), (std::vector<uint8_t> {1, 2, 3, Flash::kErased}));

    EXPECT_TRUE(flash.erase("a"));
    EXPECT_FALSE(flash.erase("a"));
    EXPECT_EQ(flash.allocate(2 * Flash::kBlockBytes), Flash::kStartAddress + Flash::kBlockBytes);
    EXPECT_EQ(flash.read(Flash::kStartAddress + Flash::kBlockBytes, 1)[0], Flash::kErased);

    EXPECT_TRUE(Flash::contains(Flash::kEndAddress - 4, 4));
    EXPECT_FALSE(Flash::contains(Flash::kEndAddress - 4, 5));
    EXPECT_FALSE(Flash::contains(Flash::kStartAddress - 1, 1));
}

} // namespace
} // namespace sim::test
