// A refused file kept aside never takes the name of one kept before.

#include "TempFolder.h"

#include <zelk/files/KeptAside.h>

#include <sstream>
#include <sys/stat.h>

namespace {

using files_test::TempFolder;

// Reads the whole file as raw bytes, so a kept copy's content can be compared exactly.
std::string content_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each call moves a fresh file to the next name: the suffix alone, then .1, then .2. The earlier
// copies stay unchanged, and nothing remains at the path.
TEST(KeptAsideTest, EachRefusedFileGetsTheNextFreeName)
{
    TempFolder folder;
    const std::string path = folder.at("x.settings");
    const std::string expected[] = { path + ".damaged", path + ".damaged.1", path + ".damaged.2" };
    for (int i = 0; i < 3; ++i) {
        files_test::write_file(path, "refused " + std::to_string(i));
        std::string error;
        EXPECT_EQ(zelk::files::keep_aside(path, ".damaged", &error), expected[i]) << error;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(content_of(expected[i]), "refused " + std::to_string(i)) << "every kept copy stays as it was";
    struct stat status {};
    EXPECT_NE(::lstat(path.c_str(), &status), 0);
}

// A folder already named .damaged counts as taken, so .1 is used. The link itself is renamed, and
// its target is left in place.
TEST(KeptAsideTest, WhatStandsThereIsMovedAsItStands)
{
    TempFolder folder;
    const std::string path = folder.at("x.settings");
    files_test::write_file(folder.at("target"), "target");
    ASSERT_EQ(::symlink(folder.at("target").c_str(), path.c_str()), 0);
    ASSERT_EQ(::mkdir((path + ".damaged").c_str(), 0700), 0);
    std::string error;
    EXPECT_EQ(zelk::files::keep_aside(path, ".damaged", &error), path + ".damaged.1") << error;
    struct stat status {};
    ASSERT_EQ(::lstat((path + ".damaged.1").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link is moved, not what it points at";
    EXPECT_EQ(content_of(folder.at("target")), "target");
}

} // namespace
