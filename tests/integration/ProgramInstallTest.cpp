// cmake --install puts the programs in one folder, with what they load beside them, and they run
// from there.

#include "ProgramSandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

TEST(ProgramInstallTest, InstalledProgramsRunFromTheirFolder)
{
    testing_support::ProgramSandbox sandbox("program-install");
    ASSERT_TRUE(sandbox.ok());
    const std::string& prefix = sandbox.dir();
    const auto installed = sandbox.run({ CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", prefix });
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    for (const char* program : { "zelkfw-kerneld", "zelkfw-sim", "zelkfw-audio", "zelkfw-midiserver",
                                 "Zelk-i Control Uninstaller" }) {
        const auto version = sandbox.run({ prefix + "/bin/" + program, "--version" }, 20s);
        EXPECT_EQ(version.status, 0) << program << ": " << version.err;
        EXPECT_EQ(version.out, std::string(program) + " 4.1.0.14624\n");
    }
    for (const char* file : { "lib/zelkfw/ZelkFireWireMIDIDriver.plugin/ZelkFireWireMIDIDriver.so",
                              "lib/zelkfw/ZelkFireWireMIDIDriver.plugin/Info.txt", "libexec/zelkfw/pkgutil",
                              "libexec/zelkfw/lsbom" })
        EXPECT_EQ(::access(sandbox.path(file).c_str(), F_OK), 0) << file;
}

} // namespace
