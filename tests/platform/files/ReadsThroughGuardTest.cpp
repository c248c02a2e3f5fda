// Every file a program reads is opened through the one guarded reader (platform/files): this scan
// of the programs' source fails on any other way of opening a file for reading. Tests, and code
// that only writes files, are outside it.

#include "../SourceScan.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using source_scan::Rule;

// Ways of opening a file for reading.
const std::vector<Rule>& rules()
{
    static const std::vector<Rule> all = {
        { "an input file stream", std::regex(R"(\b(std::)?(i|basic_i|w?i)?fstream\b)") },
        { "fopen for reading", std::regex(R"(\bf(re)?open\s*\([^;]*,\s*"(r|[wa]\+))") },
        { "open for reading", std::regex(R"(\bopen(at)?\s*\([^;]*\bO_(RDONLY|RDWR)\b)") },
        { "libsndfile opening a path to read", std::regex(R"(\bsf_open\s*\([^;]*\bSFM_(READ|RDWR)\b)") },
        { "libxml2 reading a file", std::regex(R"(\b(xmlReadFile|xmlParseFile|xmlCtxtReadFile|htmlReadFile)\s*\()") },
        { "JUCE reading a file", std::regex(R"(\b(loadFileAsData|loadFileAsString|readLines|createInputStream|FileInputStream|createFromImageFile|getFromFile|XmlDocument::parse\s*\(\s*(juce::)?File|parseXML\s*\(\s*(juce::)?File))") },
    };
    return all;
}

// Openings that are not reading a file, each with its reason.
const source_scan::Allowed kAllowed[] = {
    { "platform/files/src/GuardedFile.cpp", "::open(path.c_str(), O_RDONLY | O_NONBLOCK", "the guarded reader itself" },
    { "platform/files/src/GuardedWriter.cpp", "O_RDONLY | O_DIRECTORY", "the guarded writer syncing a folder, no file read" },
    { "platform/ipc/src/Server.cpp", "\"/dev/null\"", "a spare descriptor, kept to be closed when descriptors run out" },
    { "platform/carbon/src/StandardAlert.cpp", "\"/dev/tty\"", "the user's terminal, asked a question, not a file read" },
    { "platform/kern/src/SharedMemory.cpp", "\"/proc/self/fd/\"", "a read-only view of this process's own shared memory" },
};

TEST(ReadsThroughGuardTest, ProgramSourceOpensFilesForReadingOnlyThroughTheGuardedReader)
{
    const source_scan::Findings found = source_scan::find_lines(source_scan::kProgramFolders, rules(), kAllowed);
    EXPECT_GT(found.files, 100u) << "the source folder was not found whole";
    EXPECT_TRUE(found.lines.empty()) << "open these through zelk/files/GuardedFile.h (read_file, or open_file for a library that "
                                        "reads the file itself):"
                                     << source_scan::listing(found.lines);
}

// The rules see each way of opening a file for reading, and not the ways of writing one.
TEST(ReadsThroughGuardTest, TheRulesTellReadingFromWriting)
{
    const char* const reading[] = {
        "std::ifstream in(path);",
        "std::fstream both(path);",
        "FILE* f = std::fopen(path, \"rb\");",
        "FILE* f = fopen(path.c_str(), \"a+\");",
        "int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);",
        "SNDFILE* s = sf_open(path.c_str(), SFM_READ, &info);",
        "xmlDocPtr d = xmlReadFile(path, nullptr, 0);",
        "logo = juce::Drawable::createFromImageFile (logoFile);",
        "auto data = file.loadFileAsString();",
        "juce::FileInputStream in (file);",
    };
    const char* const writing[] = {
        "std::ofstream out(path, std::ios::trunc);",
        "std::FILE* file = std::fopen(path, \"a\");",
        "int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);",
        "SNDFILE* s = sf_open(path.c_str(), SFM_WRITE, &info);",
        "xmlDocPtr doc = xmlReadMemory(text, int(length), \"db.xml\", nullptr, 0);",
        "bus->open();",
    };
    auto matches = [](const std::string& line) {
        for (const Rule& rule : rules()) {
            if (std::regex_search(line, rule.pattern))
                return true;
        }
        return false;
    };
    for (const char* line : reading)
        EXPECT_TRUE(matches(line)) << line;
    for (const char* line : writing)
        EXPECT_FALSE(matches(line)) << line;
}

} // namespace
