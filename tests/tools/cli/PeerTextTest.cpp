// A peer's text as the programs print it: what would drive the terminal is written out as \xHH,
// everything else stays as it came.

#include <zelk/cli/PeerText.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Each case gives raw bytes and their printed form: tab, newline and well-formed UTF-8 letters
// stay, while other control bytes, C1 controls even when validly UTF-8 encoded, and each byte of
// an overlong, cut-short or surrogate sequence become \xHH in upper-case hex.
TEST(PeerTextTest, ControlCharactersAreEscapedAndTextStays)
{
    struct Case {
        const char* name;
        std::string text;
        std::string printed;
    };
    // Literals are split, as in "\x9b" "2J", because a hex escape would swallow the following
    // digit 2; the NUL case uses the length-taking constructor to keep the bytes after the NUL.
    const Case cases[] = {
        { "plain lines and tabs", "guid:02c3a11001800001\tzelk-i\nsecond line\n",
          "guid:02c3a11001800001\tzelk-i\nsecond line\n" },
        { "escape sequence that clears the screen", "a\x1b[2Jb", "a\\x1B[2Jb" },
        { "bell, carriage return, backspace, DEL", "\a\r\b\x7f", "\\x07\\x0D\\x08\\x7F" },
        { "NUL inside", std::string("a\0b", 3), "a\\x00b" },
        { "a window title (OSC)", "\x1b]0;owned\x07", "\\x1B]0;owned\\x07" },
        { "UTF-8 letters stay", "Zelk-i \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9", "Zelk-i \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb9" },
        { "C1 control as a raw byte (CSI)", "\x9b" "2J", "\\x9B2J" },
        { "C1 control encoded in UTF-8", "\xc2\x9b" "2J", "\\xC2\\x9B2J" },
        { "overlong encoding of ESC", "\xc0\x9b", "\\xC0\\x9B" },
        { "a sequence cut short at the end", "ab\xe2\x82", "ab\\xE2\\x82" },
        { "a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(zelk::cli::printable_peer_text(c.text), c.printed) << c.name;
}

} // namespace
