#pragma once
// A walk over the project's own C++ sources, for the tests that hold the whole tree to one rule:
// each line of code with the file and line it stands at, and the few lines a rule allows, each
// with its reason. The test defines ZELK_SOURCE_DIR.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

namespace source_scan {

// A line a rule lets stand, and why.
struct Allowed {
    const char* file;   // relative to the source folder
    const char* needle; // text on the line
    const char* why;
};

// The folders of the programs' own code: the system, the platform stand-ins, the simulated
// neighbours the programs run, and the programs themselves. Tests are outside it.
inline constexpr std::initializer_list<const char*> kProgramFolders
    = { "host", "kernel", "user", "midi_plugin", "uninstaller", "platform", "sim", "tools" };

// A kind of line a rule forbids: what it is, for the message, and the text that shows it.
struct Rule {
    const char* what;
    std::regex pattern;
};

template <typename AllowedList>
bool allowed(const AllowedList& list, const std::string& file, const std::string& code)
{
    for (const Allowed& entry : list)
        if (file == entry.file && code.find(entry.needle) != std::string::npos)
            return true;
    return false;
}

// The line without a comment that ends it; a line that is all comment, or a preprocessor line
// (an #include names headers, it calls nothing), gives nothing.
inline std::string code_of(const std::string& line)
{
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line.compare(first, 2, "//") == 0 || line.compare(first, 1, "*") == 0
        || line.compare(first, 2, "/*") == 0)
        return {};
    const size_t comment = line.find(" // ");
    return comment == std::string::npos ? line : line.substr(0, comment);
}

using Visit = std::function<void(const std::string& file, size_t number, const std::string& code)>;

// Calls `visit` for each line of code of every C++ source under `folders` (relative to the source
// folder); returns how many files it read.
inline size_t for_each_code_line(std::initializer_list<const char*> folders, const Visit& visit)
{
    namespace fs = std::filesystem;
    const fs::path root = ZELK_SOURCE_DIR;
    size_t files = 0;
    for (const char* folder : folders) {
        if (!fs::is_directory(root / folder)) {
            ADD_FAILURE() << "no folder " << (root / folder);
            continue;
        }
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file()
                || (extension != ".cpp" && extension != ".h" && extension != ".c" && extension != ".hpp" && extension != ".mm"))
                continue;
            ++files;
            const std::string file = fs::relative(entry.path(), root).string();
            std::ifstream in(entry.path());
            size_t number = 0;
            for (std::string line; std::getline(in, line);) {
                ++number;
                if (const std::string code = code_of(line); !code.empty())
                    visit(file, number, code);
            }
        }
    }
    return files;
}

// What a scan found: how many files it read, and each line that breaks a rule, as
// "file:line: what: code".
struct Findings {
    size_t files = 0;
    std::vector<std::string> lines;
};

// The lines of code under `folders` that match one of `rules` and are not in `allowed`.
template <typename AllowedList>
Findings find_lines(std::initializer_list<const char*> folders, const std::vector<Rule>& rules, const AllowedList& allowed_lines)
{
    Findings found;
    found.files = for_each_code_line(folders, [&](const std::string& file, size_t number, const std::string& code) {
        for (const Rule& rule : rules) {
            if (std::regex_search(code, rule.pattern) && !allowed(allowed_lines, file, code))
                found.lines.push_back(file + ":" + std::to_string(number) + ": " + rule.what + ": " + code);
        }
    });
    return found;
}

// The offending lines, one to a line, for a failure message.
inline std::string listing(const std::vector<std::string>& offenders)
{
    std::string text;
    for (const std::string& offender : offenders)
        text += "\n  " + offender;
    return text;
}

} // namespace source_scan
