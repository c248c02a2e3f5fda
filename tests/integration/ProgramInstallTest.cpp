// cmake --install puts the programs in one folder, with what they load beside them, and they run
// from there.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::run_program;

namespace {

TEST(ProgramInstallTest, InstalledProgramsRunFromTheirFolder)
{
    char dir[] = "/tmp/program-install-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string prefix = dir;
    const auto installed = run_program({ CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", prefix }, 60s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    for (const char* program : { "zelkfw-kerneld", "zelkfw-sim", "zelkfw-audio", "zelkfw-midiserver",
                                 "Zelk-i Control Uninstaller" }) {
        const auto version = run_program({ prefix + "/bin/" + program, "--version" }, 20s);
        EXPECT_EQ(version.status, 0) << program << ": " << version.err;
        EXPECT_EQ(version.out, std::string(program) + " 4.1.0.14624\n");
    }
    for (const char* file : { "lib/zelkfw/ZelkFireWireMIDIDriver.plugin/ZelkFireWireMIDIDriver.so",
                              "lib/zelkfw/ZelkFireWireMIDIDriver.plugin/Info.txt", "libexec/zelkfw/pkgutil",
                              "libexec/zelkfw/lsbom" })
        EXPECT_EQ(::access((prefix + "/" + file).c_str(), F_OK), 0) << file;
    std::system(("rm -rf -- '" + prefix + "'").c_str());
}

} // namespace
