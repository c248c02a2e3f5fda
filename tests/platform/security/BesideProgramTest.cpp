// A program finds what was installed with it beside its own folder, the same in the build tree as
// once installed, and nowhere else: a folder compiled into it may be a build folder long gone, or
// one under /tmp that anybody could fill, and what it finds there it runs or loads (the
// uninstaller with administrator rights). This scan of the programs' source fails on any other
// way: reading the program's location outside zelk/platform/ProgramFolder.h, or a build-tree path
// handed to program code as a compile definition.

#include "../SourceScan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using source_scan::kProgramFolders;

TEST(BesideProgramTest, ProgramsLookForWhatWasInstalledWithThemOnlyBesideThemselves)
{
    std::vector<std::string> found;
    // The program's own location is read in one place.
    const size_t scanned = source_scan::for_each_code_line(kProgramFolders,
        [&](const std::string& file, size_t number, const std::string& code) {
            if (code.find("/proc/self/exe") != std::string::npos && file != "platform/security/src/ProgramFolder.cpp")
                found.push_back(file + ":" + std::to_string(number) + ": reads the program's location itself: " + code);
        });
    EXPECT_GT(scanned, 100u) << "the source folder was not found whole";

    // No build-tree path is compiled into program code: what a compile definition names may only
    // be a place relative to the program's folder (the install layout's names).
    const std::set<std::string> kRelativeNames = {
        "ZELK_INSTALL_HELPER_DIR", "ZELK_INSTALL_PLUGIN_DIR", "ZELK_INSTALL_DATA_DIR", "ZELK_MIDI_PLUGIN_BUNDLE_NAME"};
    const std::regex definitions(R"(target_compile_definitions\s*\(([^)]*)\))");
    const std::regex variable(R"(\$\{(\w+)\})");
    namespace fs = std::filesystem;
    size_t lists = 0;
    for (const char* folder : kProgramFolders) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZELK_SOURCE_DIR) / folder)) {
            if (entry.path().filename() != "CMakeLists.txt")
                continue;
            ++lists;
            std::stringstream text;
            text << std::ifstream(entry.path()).rdbuf();
            const std::string cmake = text.str();
            const std::string file = fs::relative(entry.path(), ZELK_SOURCE_DIR).string();
            for (std::sregex_iterator d(cmake.begin(), cmake.end(), definitions), end; d != end; ++d) {
                const std::string block = (*d)[1];
                if (block.find("$<") != std::string::npos)
                    found.push_back(file + ": a generator expression (a build-tree path) in: " + block);
                for (std::sregex_iterator v(block.begin(), block.end(), variable); v != end; ++v) {
                    if (!kRelativeNames.count((*v)[1]))
                        found.push_back(file + ": ${" + (*v)[1].str() + "} in: " + block);
                }
            }
        }
    }
    EXPECT_GT(lists, 10u) << "the source folder was not found whole";
    EXPECT_TRUE(found.empty()) << "find what was installed with a program through zelk/platform/ProgramFolder.h "
                                  "(besideProgram), never through a path compiled in:"
                               << source_scan::listing(found);
}

} // namespace
