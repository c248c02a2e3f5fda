// Every file a program writes goes through the one guarded writer (platform/files): a whole file is
// replaced by write_file, a log is appended to through open_for_appending. This scan of the
// programs' source fails on any other way of opening a file for writing. Tests are outside it.

#include "../SourceScan.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using source_scan::Rule;

// Ways of opening a file for writing.
const std::vector<Rule>& rules()
{
    static const std::vector<Rule> all = {
        { "an output file stream", std::regex(R"(\b(std::)?(basic_|w)?(o?fstream)\b)") },
        { "fopen for writing", std::regex(R"(\bf(re)?open\s*\([^;]*,\s*"(w|a|r\+))") },
        { "open for writing", std::regex(R"(\b(open(at)?|creat)\s*\([^;]*\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND)\b)") },
        { "a temporary file of its own", std::regex(R"(\b(mko?stemps?|tmpfile)\s*\()") },
        { "libsndfile opening to write", std::regex(R"(\bsf_open(_fd)?\s*\([^;]*\bSFM_(WRITE|RDWR)\b)") },
        { "libxml2 writing a file", std::regex(R"(\b(xmlSaveFile|xmlSaveFormatFile|xmlSaveFileEnc|xmlSaveFormatFileEnc)\s*\()") },
        { "JUCE writing a file", std::regex(R"(\b(replaceWithData|replaceWithText|appendData|appendText|FileOutputStream|createOutputStream|TemporaryFile|overwriteTargetFileWithTemporary|juce::PropertiesFile)\b)") },
    };
    return all;
}

// Openings for writing that are not a program's file, each with its reason.
const source_scan::Allowed kAllowed[] = {
    { "platform/files/src/GuardedWriter.cpp", "O_WRONLY | O_CREAT | O_EXCL", "the guarded writer's temporary file" },
    { "platform/files/src/GuardedWriter.cpp", "O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK", "the guarded writer's append" },
    { "platform/carbon/src/StandardAlert.cpp", "\"/dev/tty\"", "the user's terminal, asked a question, not a file" },
    { "tools/audio/WavWriter.cpp", "SFM_WRITE", "streamed recording, its own checks" },
    { "tools/midiserver/main.cpp", "\"/dev/null\"", "a log that cannot be written swapped for nothing, no file" },
    { "platform/ipc/src/SocketPathCheck.cpp", "O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK",
      "the lock file beside a socket being made: only locked, nothing written" },
};

TEST(WritesThroughGuardTest, ProgramSourceOpensFilesForWritingOnlyThroughTheGuardedWriter)
{
    const source_scan::Findings found = source_scan::find_lines(source_scan::kProgramFolders, rules(), kAllowed);
    EXPECT_GT(found.files, 100u) << "the source folder was not found whole";
    EXPECT_TRUE(found.lines.empty()) << "write these through zelk/files/GuardedWriter.h (write_file for a whole file, "
                                        "open_for_appending for a log):"
                                     << source_scan::listing(found.lines);
}

// The rules see each way of opening a file for writing, and not the ways of reading one.
TEST(WritesThroughGuardTest, TheRulesTellWritingFromReading)
{
    const char* const writing[] = {
        "std::ofstream out(path, std::ios::trunc);",
        "std::fstream both(path);",
        "FILE* f = std::fopen(path, \"wb\");",
        "FILE* f = fopen(path.c_str(), \"a\");",
        "FILE* f = freopen(path, \"r+\", stdout);",
        "int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);",
        "int fd = openat(dir, name, O_RDWR);",
        "int fd = creat(path, O_TRUNC);",
        "int fd = mkstemp(pattern);",
        "int fd = mkostemp(pattern, O_CLOEXEC);",
        "SNDFILE* s = sf_open(path.c_str(), SFM_WRITE, &info);",
        "SNDFILE* s = sf_open_fd(fd, SFM_RDWR, &info, SF_TRUE);",
        "xmlSaveFormatFile(path, doc, 1);",
        "file.replaceWithData (data, size);",
        "if (! file.replaceWithText (report, false, false, nullptr))",
        "juce::FileOutputStream out (file);",
        "juce::TemporaryFile temporary (file);",
        "file.appendText (line);",
    };
    const char* const reading[] = {
        "std::ifstream in(path);",
        "FILE* f = std::fopen(path, \"rb\");",
        "int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);",
        "SNDFILE* s = sf_open_fd(opened.fd, SFM_READ, &info, SF_TRUE);",
        "std::FILE* file = ::fdopen(opened.fd, \"a\");",
        "char pattern[] = \"/tmp/x-XXXXXX\"; mkdtemp(pattern);",
        "const std::string why = zelk::files::write_file(path, text);",
        "xml->writeTo (out, juce::XmlElement::TextFormat());",
    };
    auto matches = [](const std::string& line) {
        for (const Rule& rule : rules()) {
            if (std::regex_search(line, rule.pattern))
                return true;
        }
        return false;
    };
    for (const char* line : writing)
        EXPECT_TRUE(matches(line)) << line;
    for (const char* line : reading)
        EXPECT_FALSE(matches(line)) << line;
}

} // namespace
