/*
 * Checks a PNG held in memory before any decoder sees it. check_png walks the chunks after the
 * signature, checks each one's length against the bytes left and its CRC, requires the header
 * chunk first, and gathers the picture-data chunks in order as pointers into the caller's string,
 * so that string must outlive the call. From the header's width, height, bits per pixel and
 * interlace flag, unpacked_bytes works out the exact size the data must inflate to. unpacks_to
 * then inflates the pieces as one zlib stream into a scratch buffer and stops as soon as the
 * output passes that size.
 */
#include "zelk/files/PngCheck.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace zelk::files {

namespace {

constexpr unsigned char kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
// Each chunk has 4 bytes of length, 4 of type and 4 of CRC around its data.
constexpr size_t kChunkOverhead = 12; // length, type, CRC

uint32_t big_endian(const unsigned char* at)
{
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

bool fail(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

// Bits per pixel of a colour type and bit depth the format allows; 0 for any other pair.
unsigned bits_per_pixel(unsigned colour_type, unsigned depth)
{
    // Depths 1, 2 and 4 are allowed only for grey and palette; for example, RGB at depth 8 gives
    // 24 bits and RGBA at depth 16 gives 64.
    const bool low = depth == 1 || depth == 2 || depth == 4;
    const bool high = depth == 8 || depth == 16;
    switch (colour_type) {
    case 0: return low || high ? depth : 0;          // grey
    case 2: return high ? 3 * depth : 0;             // RGB
    case 3: return low || depth == 8 ? depth : 0;    // palette
    case 4: return high ? 2 * depth : 0;             // grey and alpha
    case 6: return high ? 4 * depth : 0;             // RGBA
    default: return 0;
    }
}

// Bytes of filtered rows for a `width` x `height` picture (or sub-picture): a filter byte per row.
uint64_t rows_bytes(uint64_t width, uint64_t height, unsigned bits)
{
    if (width == 0 || height == 0)
        return 0;
    // Bits per row are rounded up to whole bytes, plus one filter byte: a width of 3 at 1 bit
    // gives height * (1 + 1).
    return height * (1 + (width * bits + 7) / 8);
}

// What the compressed data must unpack to, with or without the seven passes of interlacing.
uint64_t unpacked_bytes(uint32_t width, uint32_t height, unsigned bits, bool interlaced)
{
    if (!interlaced)
        return rows_bytes(width, height, bits);
    struct Pass { unsigned x0, y0, dx, dy; };
    // Each pass takes every dx-th column from x0 and every dy-th row from y0.
    constexpr Pass passes[7] = { { 0, 0, 8, 8 }, { 4, 0, 8, 8 }, { 0, 4, 4, 8 }, { 2, 0, 4, 4 },
                                 { 0, 2, 2, 4 }, { 1, 0, 2, 2 }, { 0, 1, 1, 2 } };
    uint64_t total = 0;
    for (const Pass& p : passes) {
        // Columns in this pass: for width 5 and the second pass (x0 4, dx 8), (5 - 4 + 7) / 8 = 1.
        // A width not above x0 gives 0, and rows_bytes then adds nothing, filter bytes included.
        const uint64_t w = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
        const uint64_t h = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
        total += rows_bytes(w, h, bits);
    }
    return total;
}

// Unpacks the picture data piece by piece, counting; true when it ends at exactly `expected`.
bool unpacks_to(const std::vector<std::pair<const unsigned char*, size_t>>& pieces, uint64_t expected, std::string* error)
{
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK)
        return fail(error, "its picture data cannot be checked");
    unsigned char scratch[65536];
    uint64_t produced = 0;
    int result = Z_OK;
    for (size_t i = 0; i < pieces.size() && result == Z_OK; ++i) {
        stream.next_in = const_cast<unsigned char*>(pieces[i].first);
        stream.avail_in = uInt(pieces[i].second);
        // Inflating goes on while input is left or the last call filled the scratch buffer, since
        // a full buffer can leave output still pending.
        while (result == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0)) {
            stream.next_out = scratch;
            stream.avail_out = sizeof scratch;
            result = inflate(&stream, Z_NO_FLUSH);
            produced += sizeof scratch - stream.avail_out;
            // Stopping here means a small file that would inflate hugely is never unpacked
            // further.
            if (produced > expected)
                break;
            // Z_BUF_ERROR with all input used means the stream goes on in the next piece; without
            // this reset the outer loop would end early.
            if (result == Z_BUF_ERROR && stream.avail_in == 0)
                result = Z_OK; // wants the next piece
        }
        if (produced > expected)
            break;
    }
    inflateEnd(&stream);
    if (produced > expected)
        return fail(error, "its picture data holds more than its header states");
    // Only Z_STREAM_END passes, so a stream that ran out of pieces or hit an error fails even when
    // the count matched.
    if (result != Z_STREAM_END)
        return fail(error, "its picture data is damaged or cut short");
    if (produced != expected)
        return fail(error, "its picture data holds less than its header states");
    return true;
}

} // namespace

bool check_png(const std::string& text, uint32_t max_side, std::string* error)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    if (size < sizeof kSignature || std::memcmp(bytes, kSignature, sizeof kSignature) != 0)
        return fail(error, "it is not a PNG picture");

    uint32_t width = 0, height = 0;
    unsigned bits = 0;
    bool interlaced = false;
    bool ended = false;
    std::vector<std::pair<const unsigned char*, size_t>> picture;
    for (size_t at = sizeof kSignature; !ended;) {
        // at never passes size: it starts at 8 after the signature check, and each step adds only
        // a chunk already known to fit, so size - at cannot wrap.
        if (size - at < kChunkOverhead)
            return fail(error, "it is cut short");
        const uint32_t length = big_endian(bytes + at);
        // Comparing against the space left, rather than adding to at, keeps a length near 2^32
        // from overflowing.
        if (length > size - at - kChunkOverhead)
            return fail(error, "it is cut short");
        const unsigned char* type = bytes + at + 4;
        const unsigned char* data = type + 4;
        // The CRC covers the type and data (length + 4 bytes) and is stored right after the data.
        if (crc32(crc32(0, nullptr, 0), type, uInt(length + 4)) != big_endian(data + length))
            return fail(error, "a chunk of it is damaged");
        const bool first = at == sizeof kSignature;
        const bool header = std::memcmp(type, "IHDR", 4) == 0;
        // The header must be the first chunk and only the first, so a second IHDR also fails here.
        if (first != header)
            return fail(error, "its header is missing or misplaced");
        if (header) {
            if (length != 13)
                return fail(error, "its header is damaged");
            width = big_endian(data);
            height = big_endian(data + 4);
            // Byte 8 is the bit depth and byte 9 the colour type. Bytes 10 and 11 must be 0, and
            // byte 12 may only be 0 or 1.
            bits = bits_per_pixel(data[9], data[8]);
            interlaced = data[12] == 1;
            if (width == 0 || height == 0)
                return fail(error, "it states an empty picture");
            if (width > max_side || height > max_side)
                return fail(error, "it states " + std::to_string(width) + " x " + std::to_string(height)
                                       + " pixels, more than " + std::to_string(max_side) + " either way");
            if (bits == 0 || data[10] != 0 || data[11] != 0 || data[12] > 1)
                return fail(error, "its header states a pixel format that does not exist");
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            picture.emplace_back(data, length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            ended = true;
        }
        // Other chunk types are skipped once their CRC passes. The loop ends only at IEND, and any
        // bytes after it are never looked at.
        at += kChunkOverhead + length;
    }
    if (picture.empty())
        return fail(error, "it holds no picture data");
    return unpacks_to(picture, unpacked_bytes(width, height, bits, interlaced), error);
}

} // namespace zelk::files
