// The guarded reader over each kind of thing that can stand at a path: only a regular file (or a
// link to one) is read, and nothing it is given can block it or make it read without end.

#include "TempFolder.h"

#include <zelk/files/GuardedFile.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zelk::files;
using files_test::TempFolder;

// Each case feeds both read_file and open_file. make builds whatever stands at the path, and
// outcome and error are what both calls must report.
struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    Outcome outcome;
    const char* error;
};

// A link to a missing target counts as absent, not refused. A link to itself fails with the
// system's own message. /dev/zero would never end, and 65 bytes is one over the cap of 64 used
// below.
const Case kCases[] = {
    { "regular file", [](const std::string& p) { files_test::write_file(p, "hello"); }, Outcome::read, "" },
    { "link to a regular file",
      [](const std::string& p) { files_test::write_file(p + ".target", "hello"); (void)::symlink((p + ".target").c_str(), p.c_str()); },
      Outcome::read, "" },
    { "nothing", [](const std::string&) { }, Outcome::absent, "" },
    { "folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, Outcome::refused, "it is a folder" },
    { "FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, Outcome::refused, "it is a FIFO" },
    { "link to /dev/zero", [](const std::string& p) { (void)::symlink("/dev/zero", p.c_str()); }, Outcome::refused, "it is a device" },
    { "link to nothing: a file not made yet", [](const std::string& p) { (void)::symlink("/nonexistent/zelk", p.c_str()); },
      Outcome::absent, "" },
    { "link to itself", [](const std::string& p) { (void)::symlink(p.c_str(), p.c_str()); }, Outcome::refused,
      "it cannot be looked at (Too many levels of symbolic links)" },
    { "file above the cap", [](const std::string& p) { files_test::write_file(p, std::string(65, 'x')); }, Outcome::refused,
      "it is larger than 64 bytes" },
};

TEST(GuardedFileTest, ReadsOnlyARegularFileWithinItsCap)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh folder, so nothing made by one case is seen by the next.
        TempFolder folder;
        const std::string path = folder.at("file");
        c.make(path);
        const Contents contents = read_file(path, 64);
        EXPECT_EQ(contents.outcome, c.outcome);
        EXPECT_EQ(contents.error, c.error);
        // bytes stays empty for every outcome except read.
        EXPECT_EQ(contents.bytes, c.outcome == Outcome::read ? "hello" : "");
    }
}

// A descriptor comes back only on read, and the caller then owns it and closes it. The test checks
// that O_NONBLOCK is clear on it.
TEST(GuardedFileTest, OpensOnlyARegularFileWithinItsCapInBlockingMode)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder.at("file");
        c.make(path);
        Opened opened = open_file(path, 64);
        EXPECT_EQ(opened.outcome, c.outcome);
        EXPECT_EQ(opened.error, c.error);
        EXPECT_EQ(opened.fd >= 0, c.outcome == Outcome::read);
        if (opened.fd < 0)
            continue;
        EXPECT_EQ(opened.size, 5u);
        EXPECT_EQ(::fcntl(opened.fd, F_GETFL) & O_NONBLOCK, 0);
        char buffer[8] = {};
        // An 8-byte buffer gets exactly 5 bytes: the whole file and nothing past it.
        EXPECT_EQ(::read(opened.fd, buffer, sizeof buffer), 5);
        ::close(opened.fd);
    }
}

// read_fact gives back the bytes before the first end character, or all the bytes when no end
// character appears.
TEST(GuardedFileTest, AFactIsWhatComesBeforeItsEnd)
{
    TempFolder folder;
    const std::string path = folder.at("fact");
    const struct {
        const char* what;
        std::string bytes;
        char end;
        const char* fact;
    } cases[] = {
        { "a line", "zelkfw-kerneld\n", '\n', "zelkfw-kerneld" },
        { "no end", "0x104c", '\n', "0x104c" },
        { "NUL-separated words", std::string("/usr/bin/a\0--b\0", 16), '\0', "/usr/bin/a" },
        { "an empty first line", "\nsecond\n", '\n', "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files_test::write_file(path, c.bytes);
        EXPECT_EQ(read_fact(path, c.end), c.fact);
    }
    // With the default end, a missing file gives "", and so does a FIFO, which is refused at once.
    EXPECT_EQ(read_fact(folder.at("nothing")), "");
    ::mkfifo(folder.at("fifo").c_str(), 0600);
    EXPECT_EQ(read_fact(folder.at("fifo")), "") << "refused, not waited on";
}

TEST(GuardedFileTest, ARefusalNamesTheFileAndTheReason)
{
    EXPECT_EQ(refusal("/a/b", "it is a FIFO"), "/a/b refused (it is a FIFO)");
}

} // namespace
