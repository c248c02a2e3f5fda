// Command lines taken apart as they arrive, in pieces or many at once, and a line past the limit.

#include "LineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the reader gives for each piece added: the lines, then "more" or "too long".
std::vector<std::string> read_all(size_t limit, const std::vector<std::string>& pieces)
{
    // Feeds the pieces in order; after each piece it drains every complete line, then records the
    // status that ended the draining, so each piece adds exactly one "more" or "too long" after
    // its lines.
    LineReader reader(limit);
    std::vector<std::string> got;
    for (const std::string& piece : pieces) {
        reader.add(piece.data(), piece.size());
        std::string line;
        LineReader::Next next;
        while ((next = reader.next(&line)) == LineReader::Next::line)
            got.push_back("line " + line);
        got.push_back(next == LineReader::Next::more ? "more" : "too long");
    }
    return got;
}

// With a limit of 4, four bytes before the newline still make a line, while a fifth buffered byte
// gives "too long" even before any newline arrives. Lines completed ahead of the long one are
// still returned, and once a line is too long, every later piece gives only "too long".
TEST(LineReaderTest, LinesComeWholeInOrderAndALineOverTheLimitEndsTheReading)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> got;
    };
    const Case cases[] = {
        { "two lines in one piece", { "list\nsave\n" }, { "line list", "line save", "more" } },
        { "a line in pieces", { "li", "s", "t\nmon" }, { "more", "more", "line list", "more" } },
        { "lines in pieces of their own", { "list\n", "save\n", "qu", "it\n" },
          { "line list", "more", "line save", "more", "more", "line quit", "more" } },
        { "an empty line", { "\n" }, { "line ", "more" } },
        { "exactly the limit", { "abcd\n" }, { "line abcd", "more" } },
        { "the limit reached in pieces, without a newline", { "ab", "cd" }, { "more", "more" } },
        { "one byte past the limit, without a newline", { "abc", "de" }, { "more", "too long" } },
        { "one byte past the limit, with its newline", { "abcde\n" }, { "too long" } },
        { "lines before a long one are still read", { "ok\nabcdefgh" }, { "line ok", "too long" } },
        { "nothing is read after a long line", { "abcdefgh", "\nlist\n" }, { "too long", "too long" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_all(4, c.pieces), c.got) << c.name;
}

} // namespace
