/*
 * Escapes text from another process one byte at a time: newline, tab and printable ASCII are
 * copied as they are, a byte of 0x80 or more is checked by printable_sequence as a whole UTF-8
 * sequence and copied only if it encodes a printable character, and any other byte becomes \xHH. A
 * bad sequence costs only its first byte; the scan then goes on at the next byte, so its
 * continuation bytes are escaped one by one.
 */
#include <zelk/cli/PeerText.h>

#include <cstdint>
#include <cstdio>

namespace zelk::cli {

namespace {

// The length of the UTF-8 sequence at `text[i]` when it is valid and encodes a character that
// prints (not a C1 control), else 0.
size_t printable_sequence(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    const uint8_t lead = byte(i);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    const uint32_t least[] = { 0, 0, 0x80, 0x800, 0x10000 };
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), code points past 0x10FFFF (F4
    // 90 80 80 gives 0x110000), surrogates, and C1 controls (C2 80 to C2 9F give 0x80 to 0x9F).
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0)
        return 0;
    return length;
}

} // namespace

std::string printable_peer_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += char(c);
            ++i;
        } else if (const size_t length = c >= 0x80 ? printable_sequence(text, i) : 0; length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            char escaped[5];
            // Five bytes fit the backslash, the x, two hex digits and the terminating NUL.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", unsigned(c));
            out += escaped;
            ++i;
        }
    }
    return out;
}

} // namespace zelk::cli
