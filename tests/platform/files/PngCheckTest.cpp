// The picture check before a decoder: whole, sane PNG files pass; cut, damaged, hostile or
// oversized ones are refused with a reason, without unpacking more than the header states.

#include <zelk/files/GuardedFile.h>
#include <zelk/files/PngCheck.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

namespace {

using zelk::files::check_png;

// PNG stores lengths, sizes and CRCs most significant byte first, so 80 becomes the bytes 00 00 00
// 50.
std::string be32(uint32_t v)
{
    return { char(v >> 24), char(v >> 16), char(v >> 8), char(v) };
}

std::string chunk(const std::string& type, const std::string& data)
{
    const std::string typed = type + data;
    // The CRC covers the type and the data but not the length, so the type is joined to the data
    // before hashing. crc32(0, nullptr, 0) gives zlib's starting value.
    const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(typed.data()), uInt(typed.size()));
    return be32(uint32_t(data.size())) + typed + be32(uint32_t(crc));
}

std::string packed(const std::string& raw)
{
    // compressBound is the largest output compress can need, so the buffer can't be too small.
    // compress then lowers size to the real length, and resize trims to it.
    uLongf size = compressBound(uLong(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()));
    out.resize(size);
    return out;
}

std::string header(uint32_t width, uint32_t height, char depth = 8, char colour = 6, char interlace = 0)
{
    // The 13 IHDR bytes are width, height, bit depth, colour type, two zero method bytes and the
    // interlace flag. The defaults, depth 8 and colour 6, mean RGBA.
    return chunk("IHDR", be32(width) + be32(height) + std::string { depth, colour, 0, 0, interlace });
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// A width x height RGBA picture, one filter byte per row.
std::string png(uint32_t width, uint32_t height, const std::function<std::string(std::string)>& idat = packed)
{
    // Each row is one filter byte plus four bytes per pixel, so 80 x 80 gives 80 * 321 = 25680
    // zero bytes. The cast to size_t comes before the multiply so the product is computed at full
    // width.
    const std::string raw(size_t(height) * (1 + 4 * width), '\0');
    return kSignature + header(width, height) + chunk("IDAT", idat(raw)) + chunk("IEND", "");
}

TEST(PngCheckTest, AWholePictureOfASaneSizePasses)
{
    std::string error;
    // 4096 is the largest side allowed. The 80 x 80 picture is well inside it.
    EXPECT_TRUE(check_png(png(80, 80), 4096, &error)) << error;
    // Interlaced: the passes of a 3 x 3 grey picture hold rows of 1, -, -, 1, 2, 1 + 1 and 3 pixels,
    // each row with its filter byte: 15 bytes.
    const std::string grey = kSignature + header(3, 3, 8, 0, 1) + chunk("IDAT", packed(std::string(15, '\0'))) + chunk("IEND", "");
    EXPECT_TRUE(check_png(grey, 4096, &error)) << error;
}

TEST(PngCheckTest, ThePanelsOwnLogoPasses)
{
    // The logo is read through the guarded reader under the image size limit, then checked against
    // the real side limit.
    const auto logo = zelk::files::read_file(ZELK_SOURCE_DIR "/host/tools/cpl/Resources/logo.png", zelk::files::kImageMaxBytes);
    ASSERT_EQ(logo.outcome, zelk::files::Outcome::read) << logo.error;
    std::string error;
    EXPECT_TRUE(check_png(logo.bytes, zelk::files::kImageMaxSide, &error)) << error;
}

TEST(PngCheckTest, DamagedOrHostilePicturesAreRefusedWithAReason)
{
    const std::string good = png(80, 80);
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    };
    std::string flipped = good;
    // XOR with 0x55 always changes the middle byte. It lies past the 8-byte signature, inside a
    // chunk, so that chunk's CRC no longer agrees.
    flipped[good.size() / 2] ^= 0x55;
    // "Without its end" drops 12 bytes: the whole empty IEND chunk, which is 4 length, 4 type, no
    // data and 4 CRC. "Less" drops one raw byte before packing, and "more" packs the raw bytes
    // twice, so both chunk CRCs stay valid and only the unpacked size is wrong.
    const Case cases[] = {
        { "empty", "", "it is not a PNG picture" },
        { "garbage", std::string(500, 'g'), "it is not a PNG picture" },
        { "cut in half", good.substr(0, good.size() / 2), "it is cut short" },
        { "without its end", good.substr(0, good.size() - 12), "it is cut short" },
        { "a byte changed", flipped, "a chunk of it is damaged" },
        { "50000 x 50000", kSignature + header(50000, 50000) + chunk("IDAT", packed("")) + chunk("IEND", ""),
          "it states 50000 x 50000 pixels, more than 4096 either way" },
        { "no header", kSignature + chunk("IDAT", packed("")) + chunk("IEND", ""), "its header is missing or misplaced" },
        { "a pixel format that does not exist", kSignature + header(4, 4, 3, 6) + chunk("IEND", ""),
          "its header states a pixel format that does not exist" },
        { "no picture data", kSignature + header(4, 4) + chunk("IEND", ""), "it holds no picture data" },
        { "picture data cut short", png(80, 80, [](std::string raw) { auto p = packed(raw); return p.substr(0, p.size() / 2); }),
          "its picture data is damaged or cut short" },
        { "less picture data than stated", png(80, 80, [](std::string raw) { return packed(raw.substr(0, raw.size() - 1)); }),
          "its picture data holds less than its header states" },
        { "more picture data than stated", png(80, 80, [](std::string raw) { return packed(raw + raw); }),
          "its picture data holds more than its header states" },
    };
    for (const Case& c : cases) {
        std::string error;
        // Each case must fail under the 4096 limit, and its reason must match the text exactly.
        EXPECT_FALSE(check_png(c.bytes, 4096, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

} // namespace
