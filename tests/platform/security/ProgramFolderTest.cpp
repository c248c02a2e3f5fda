// A program finds what was installed with it from its own folder: resolved when it is there, as
// asked for when it is not (so the caller names what is missing).

#include <zelk/platform/ProgramFolder.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(ProgramFolderTest, WhatLiesBesideTheProgramIsFoundFromItsOwnFolder)
{
    char program[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
    const std::string folder = std::filesystem::path(program).parent_path().string();
    char resolved[PATH_MAX];
    ASSERT_NE(realpath((folder + "/..").c_str(), resolved), nullptr);
    const struct {
        const char* relative;
        std::string found;
    } cases[] = {
        {"..", resolved},                                                   // there: resolved
        {"../libexec/zelkfw", folder + "/../libexec/zelkfw"},               // not there: as asked for
    };
    for (const auto& c : cases)
        EXPECT_EQ(zelk::platform::besideProgram(c.relative), c.found) << c.relative;
}

} // namespace
