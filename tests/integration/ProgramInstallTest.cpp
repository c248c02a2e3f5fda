// cmake --install puts the programs in one folder, with what they load beside them, and they run
// from there; the uninstaller, pointed at that prefix, takes away every file the install put
// there and the product's own folders with all they hold, and nothing else.

#include "ProgramSandbox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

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
                              "share/zelkfw/Resources/cpl.defs", "share/zelkfw/Resources/logo.png",
                              "libexec/zelkfw/lsbom" })
        EXPECT_EQ(::access(sandbox.path(file).c_str(), F_OK), 0) << file;
}

// Every path below `folder` (links not followed), relative to it; regular files marked "file:".
std::set<std::string> pathsBelow(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        paths.insert((entry.is_regular_file() && !entry.is_symlink() ? "file:" : "") + relative);
    }
    return paths;
}

std::string contentsOf(const std::string& path)
{
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

TEST(ProgramInstallTest, TheUninstallerRemovesTheInstalledFilesAndTheProductsFoldersWhole)
{
    testing_support::ProgramSandbox sandbox("program-uninstall");
    ASSERT_TRUE(sandbox.ok());
    const std::string prefix = sandbox.path("prefix");
    // What was there before, in the shared folders and beside them, product-like names included:
    // all of it must stay.
    for (const char* foreign : { "bin/foreign-tool", "bin/zelkfw-local-script", "lib/other/libother.so",
                                 "libexec/other/helper", "share/doc/other/README",
                                 "Library/Receipts/Other.pkg/Contents/Archive.bom" }) {
        const std::filesystem::path path = prefix + "/" + foreign;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "not the product's\n";
    }
    const std::set<std::string> before = pathsBelow(prefix);

    const std::string receipt = prefix + "/Library/Receipts/ZelkFireWire-4.1.0.14624.pkg/Contents/Archive.bom";
    std::string firstReceipt;
    for (int install = 0; install < 2; ++install) {
        const auto installed = sandbox.run({ CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", prefix });
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        if (install == 0) {
            firstReceipt = contentsOf(receipt);
        } else {
            EXPECT_EQ(contentsOf(receipt), firstReceipt) << "installing again changed the receipt";
        }
    }
    // The receipt lists every file the install added, and nothing that is not there.
    std::set<std::string> listed;
    std::istringstream lines(firstReceipt);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "ZELKBOM 1");
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.rfind("./", 0), 0u) << line;
        listed.insert(line.substr(2));
        EXPECT_TRUE(std::filesystem::exists(prefix + "/" + line.substr(2))) << line;
    }
    for (const std::string& path : pathsBelow(prefix)) {
        if (path.rfind("file:", 0) == 0 && !before.count(path) && prefix + "/" + path.substr(5) != receipt) {
            EXPECT_TRUE(listed.count(path.substr(5))) << path.substr(5) << " is not in the receipt";
        }
    }

    // A file of the user's own in one of the product's folders goes with the folder.
    const std::string userFile = prefix + "/share/zelkfw/Resources/my-cpl.defs";
    ASSERT_TRUE(listed.count("share/zelkfw/Resources")) << "the product's folder is in the receipt";
    std::ofstream(userFile) << "the user's own\n";
    ASSERT_TRUE(std::filesystem::exists(userFile));

    std::vector<std::string> env = sandbox.env();
    env.insert(env.end(), { "ZELK_INSTALL_ROOT=" + prefix, "ZELK_ALERT_ANSWERS=Yes", "ZELK_AUTHORIZATION=user",
                            "ZELK_ALERT_LOG=" + sandbox.path("alerts.log") });
    const auto uninstalled = testing_support::run_program({ prefix + "/bin/Zelk-i Control Uninstaller" }, 60s, env);
    EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_NE(contentsOf(sandbox.path("alerts.log")).find("message: Zelk-i Control drivers have been removed.\n"),
              std::string::npos) << uninstalled.err;
    EXPECT_FALSE(std::filesystem::exists(prefix + "/share/zelkfw")) << uninstalled.err;
    EXPECT_EQ(pathsBelow(prefix), before) << uninstalled.err;
    // It ran the helpers installed beside it, and asked the package database before it removed them.
    EXPECT_NE(uninstalled.err.find("command: \"" + prefix + "/libexec/zelkfw/lsbom -s "), std::string::npos)
        << uninstalled.err;
    EXPECT_NE(uninstalled.err.find("command: \"" + prefix + "/libexec/zelkfw/pkgutil --volume " + prefix
                                   + " --packages\"\n"), std::string::npos) << uninstalled.err;
    EXPECT_LT(uninstalled.err.find("pkgutil --volume"), uninstalled.err.find("Removing " + prefix + "/libexec/zelkfw\n"))
        << uninstalled.err;
}

// An installed uninstaller whose own helper is missing runs no other (not the build folder's):
// it names the one it looked for, in the alert too, keeps what that helper was needed for, its
// receipt and itself, and fails.
TEST(ProgramInstallTest, AnInstalledUninstallerWithoutItsHelperFails)
{
    testing_support::ProgramSandbox sandbox("program-uninstall-helper");
    ASSERT_TRUE(sandbox.ok());
    const struct {
        const char* helper;
        const char* kept; // what the helper was needed for, relative to the prefix (none: the receipt did its work)
    } cases[] = {
        { "lsbom", "share/zelkfw/Resources/cpl.defs" },
        { "pkgutil", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.helper);
        const std::string prefix = sandbox.path(std::string("prefix-") + c.helper);
        const auto installed = sandbox.run({ CMAKE_COMMAND, "--install", ZELK_BUILD_DIR, "--prefix", prefix });
        ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
        const std::string helper = prefix + "/libexec/zelkfw/" + c.helper;
        ASSERT_EQ(::unlink(helper.c_str()), 0) << helper;

        std::vector<std::string> env = sandbox.env();
        env.insert(env.end(), { "ZELK_INSTALL_ROOT=" + prefix, "ZELK_ALERT_ANSWERS=Yes", "ZELK_AUTHORIZATION=user",
                                "ZELK_ALERT_LOG=" + sandbox.path("alerts.log") });
        const auto uninstalled =
            testing_support::run_program({ prefix + "/bin/Zelk-i Control Uninstaller" }, 60s, env);
        EXPECT_EQ(uninstalled.status, 1) << uninstalled.err;
        EXPECT_NE(uninstalled.err.find(helper + " could not be started: No such file or directory\n"), std::string::npos)
            << uninstalled.err;
        EXPECT_EQ(uninstalled.err.find(ZELK_BUILD_DIR), std::string::npos) << uninstalled.err;
        if (c.kept) {
            EXPECT_TRUE(std::filesystem::exists(prefix + "/" + c.kept)) << uninstalled.err;
        }
        for (const char* kept : { "Library/Receipts/ZelkFireWire-4.1.0.14624.pkg/Contents/Archive.bom",
                                  "bin/Zelk-i Control Uninstaller" })
            EXPECT_TRUE(std::filesystem::exists(prefix + "/" + kept)) << kept << "\n" << uninstalled.err;
        EXPECT_NE(contentsOf(sandbox.path("alerts.log")).find("message: The uninstaller's helper " + helper + " is missing, "),
                  std::string::npos) << contentsOf(sandbox.path("alerts.log"));
    }
}

// The receipt is written whole or not at all: under a file-size limit below its size the install
// fails and the receipt that was there stays as it was, whether cmake is ended by the limit's
// signal (as a shell leaves it) or meets the failed write (the signal ignored, as under nohup:
// set by a small shell wrapper in the child only). The next install writes it and leaves nothing
// of the cut ones behind.
TEST(ProgramInstallTest, TheReceiptIsWrittenWholeOrNotAtAll)
{
    testing_support::ProgramSandbox sandbox("program-receipt");
    ASSERT_TRUE(sandbox.ok());
    const std::string prefix = sandbox.path("prefix");
    const std::string contents = prefix + "/Library/Receipts/Zelk.pkg/Contents";
    const auto install_receipt = [&](int files, std::vector<std::string> words) {
        std::string manifest;
        for (int i = 0; i < files; ++i)
            manifest += (i ? ";" : "") + prefix + "/share/zelkfw/file-" + std::to_string(i);
        words.insert(words.end(), { CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix, "-DZELK_RECEIPT_NAME=Zelk.pkg",
                                    "-DCMAKE_INSTALL_MANIFEST_FILES=" + manifest, "-P", ZELK_SOURCE_DIR "/cmake/InstallReceipt.cmake" });
        return sandbox.run(words);
    };
    const auto first = install_receipt(10, {});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string before = contentsOf(contents + "/Archive.bom");
    ASSERT_LT(before.size(), 1000u);

    const std::string prlimit = testing_support::program_on_path("prlimit");
    const struct {
        const char* what;
        std::vector<std::string> words;
    } limits[] = {
        { "ended by the limit's signal", { prlimit, "--fsize=1000", "--" } },
        // An install run by a caller that ignores SIGXFSZ (a shell's `trap '' XFSZ`): the ignoring
        // is the install's own start, in its own shell; this test process keeps the default.
        { "the signal ignored", { prlimit, "--fsize=1000", "--", testing_support::program_on_path("sh"), "-c", "trap '' XFSZ; exec \"$@\"", "sh" } },
    };
    for (const auto& limit : limits) {
        SCOPED_TRACE(limit.what);
        const auto cut = install_receipt(100, limit.words);
        EXPECT_NE(cut.status, 0) << cut.err;
        EXPECT_EQ(contentsOf(contents + "/Archive.bom"), before) << "the receipt was cut";
    }
    const auto whole = install_receipt(100, {});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string after = contentsOf(contents + "/Archive.bom");
    EXPECT_GT(after.size(), 1000u);
    EXPECT_NE(after.find("./share/zelkfw/file-99\n"), std::string::npos) << after;
    EXPECT_EQ(pathsBelow(contents), std::set<std::string> { "file:Archive.bom" }) << "a temporary is left";
}

} // namespace
