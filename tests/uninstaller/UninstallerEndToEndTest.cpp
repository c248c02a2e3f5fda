// The uninstaller program run on a sandbox volume holding the product's installation, a
// foreign package's, receipts and package records, with scripted alerts.
#include "Sandbox.h"

#include <BillOfMaterials.h>
#include <PackageDatabase.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

using zelk::sim::PackageDatabase;
using zelk::sim::PackageRecord;
using zelk::test::Sandbox;
using zelk::test::UninstallerRun;
using zelk::test::installedUninstallerPaths;

namespace {

constexpr const char* kTitle = "Zelk-i Control Uninstaller";
constexpr const char* kConfirm =
    "This will remove the Zelk-i Control driver and software installation!\n\nDo you wish to proceed?";
constexpr const char* kRemoved = "Zelk-i Control drivers have been removed.";
constexpr const char* kNotFound =
    "No Zelk-i Control installation was found!\n\nThis uninstaller recognizes driver versions "
    "3.0.0 and later. If you are uninstalling versions earlier than that please consult the "
    "driver installation documents.";

constexpr const char* kIncomplete =
    "Some parts of the Zelk-i Control installation could not be removed.\n\nTheir package receipts were kept, "
    "so the uninstaller can be run again. The standard error output names what was left.";

constexpr const char* kDriverReceipt = "root/Library/Receipts/ZelkFireWire-4.1.0.pkg";
// What installUninstaller() puts in the root.
const std::vector<std::string> kInstalledUninstaller = {
    "root/bin/Zelk-i Control Uninstaller", "root/libexec/zelkfw/lsbom", "root/libexec/zelkfw/pkgutil"};
constexpr const char* kProductId = "com.zelk.pkg.ZelkFireWire";
constexpr const char* kShellCharacters = "root/Library/Preferences/com.zelk.ZelkFireWire it's \"$HOME\" `id`;*.plist";

// What the product installed: by the old receipt, and by the package database.
const std::vector<std::string> kReceiptFiles = {
    "root/Library/Extensions/ZelkFireWire.kext/Contents/Info.plist",
    "root/Library/Audio/MIDI Drivers/ZelkFireWire MIDI.plugin/Contents/Info.plist",
};
const std::vector<std::string> kPackageFiles = {
    "root/Library/Application Support/ZelkFireWire/firmware.bin",
    "root/Applications/Zelk-i Control.app/Contents/MacOS/Zelk-i Control",
    kShellCharacters,
};
// A foreign package's files, a product-named file its receipt lists without "./", and the
// shared folders: all must stay.
const std::vector<std::string> kForeignFiles = {
    "root/Library/Extensions/OtherAudio.kext/Contents/Info.plist",
    "root/Library/Application Support/OtherAudio/data",
    "root/Library/Preferences/com.other.audio.plist",
    "root/Library/Receipts/OtherAudio.pkg/Contents/Archive.bom",
    "root/var/db/receipts/com.other.audio.pkginfo",
    "root/Library/ZelkFireWire-listed-without-dot-slash",
};

class UninstallerEndToEnd : public ::testing::Test {
protected:
    void installProduct()
    {
        for (const auto& path : kReceiptFiles)
            m_sandbox.makeFile(path);
        for (const auto& path : kPackageFiles)
            m_sandbox.makeFile(path);
        for (const auto& path : kForeignFiles)
            m_sandbox.makeFile(path);
        ASSERT_TRUE(zelk::sim::writeReceipt(m_sandbox.root(), "ZelkFireWire-4.1.0.pkg", {
            ".", "./Library", "./Library/Extensions", "./Library/Extensions/ZelkFireWire.kext",
            "./Library/Extensions/ZelkFireWire.kext/Contents",
            "./Library/Extensions/ZelkFireWire.kext/Contents/Info.plist",
            "./Library/Audio/MIDI Drivers/ZelkFireWire MIDI.plugin",
            "Library/ZelkFireWire-listed-without-dot-slash"}));
        ASSERT_TRUE(zelk::sim::writeReceipt(m_sandbox.root(), "OtherAudio.pkg", {
            ".", "./Library/Extensions/OtherAudio.kext"}));
        ASSERT_TRUE(m_database.add(PackageRecord {kProductId, "4.1.0", {
            "Library", "Library/Application Support", "Library/Application Support/ZelkFireWire",
            "Library/Application Support/ZelkFireWire/firmware.bin",
            "Applications/Zelk-i Control.app", "Applications/Zelk-i Control.app/Contents",
            "Applications/Zelk-i Control.app/Contents/MacOS/Zelk-i Control",
            std::string(kShellCharacters).substr(5)}}));
        ASSERT_TRUE(m_database.add(PackageRecord {"com.other.audio", "2.0", {
            "Library/Extensions/OtherAudio.kext", "Library/Application Support/OtherAudio",
            "Library/Application Support/OtherAudio/data"}}));
    }

    void expectPresent(const std::vector<std::string>& paths)
    {
        for (const auto& path : paths)
            EXPECT_TRUE(m_sandbox.exists(path)) << path << " was removed";
    }

    void expectAbsent(const std::vector<std::string>& paths)
    {
        for (const auto& path : paths)
            EXPECT_FALSE(m_sandbox.exists(path)) << path << " is still there";
    }

    void expectEveryTraceLinePrefixed()
    {
        std::istringstream lines(m_sandbox.trace());
        for (std::string line; std::getline(lines, line);)
            EXPECT_EQ(line.rfind("Zelk-i Control Uninstaller:", 0), 0u) << line;
    }

    Sandbox m_sandbox;
    PackageDatabase m_database {m_sandbox.root()};
};

TEST_F(UninstallerEndToEnd, RemovesExactlyTheProductThenItsRecordsAndSaysSo)
{
    installProduct();
    ASSERT_EQ(m_sandbox.run(), 0);

    expectAbsent(kReceiptFiles);
    expectAbsent(kPackageFiles);
    expectAbsent({"root/Library/Extensions/ZelkFireWire.kext", "root/Applications/Zelk-i Control.app",
                  "root/Library/Application Support/ZelkFireWire", kDriverReceipt});
    EXPECT_FALSE(m_database.contains(kProductId));
    expectPresent(kForeignFiles);
    expectPresent({"root/Library/Extensions", "root/Applications", "root/Library/Receipts"});
    EXPECT_TRUE(m_database.contains("com.other.audio"));

    auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].title, kTitle);
    EXPECT_EQ(alerts[0].message, kConfirm);
    EXPECT_EQ(alerts[0].buttons, "Yes|No");
    EXPECT_EQ(alerts[1].message, kRemoved);
    EXPECT_EQ(alerts[1].buttons, "OK");

    std::string trace = m_sandbox.trace();
    EXPECT_NE(trace.find("Zelk-i Control Uninstaller: system version is 0x1068\n"), std::string::npos);
    EXPECT_NE(trace.find("\tNot removing: Library/ZelkFireWire-listed-without-dot-slash\n"), std::string::npos);
    EXPECT_NE(trace.find("Zelk-i Control Uninstaller: command: \"/usr/bin/find "), std::string::npos);
    // The trace names the tools that run: those beside the program, not the platform's paths.
    EXPECT_NE(trace.find(std::string("command: \"") + ZELK_PKGDB_TOOL_DIR + "/lsbom -s "), std::string::npos) << trace;
    EXPECT_NE(trace.find(std::string("command: \"") + ZELK_PKGDB_TOOL_DIR + "/pkgutil --volume "), std::string::npos)
        << trace;
    expectEveryTraceLinePrefixed();
}

TEST_F(UninstallerEndToEnd, BeforeThePackageDatabaseOnlyReceiptsAreProcessed)
{
    installProduct();
    ASSERT_EQ(m_sandbox.run({"Yes", "user", "10.5.8"}), 0);

    expectAbsent(kReceiptFiles);
    expectAbsent({kDriverReceipt});
    expectPresent(kPackageFiles);
    EXPECT_TRUE(m_database.contains(kProductId));
    EXPECT_NE(m_sandbox.trace().find("system version is 0x1058\n"), std::string::npos);
    EXPECT_EQ(m_sandbox.trace().find("pkgutil"), std::string::npos);
}

TEST_F(UninstallerEndToEnd, CancellingRemovesNothing)
{
    installProduct();
    auto before = m_sandbox.snapshot();
    ASSERT_EQ(m_sandbox.run({"No"}), 0);

    EXPECT_EQ(m_sandbox.snapshot(), before);
    auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].hit, 2);
    EXPECT_EQ(m_sandbox.trace().find("command:"), std::string::npos);
}

// Nobody to ask (no terminal, no scripted answer): the confirmation is answered No for them, and
// the run says that nothing was removed and fails, unlike a user's own No above.
TEST_F(UninstallerEndToEnd, WithoutATerminalNothingIsRemovedAndTheRunFails)
{
    installProduct();
    auto before = m_sandbox.snapshot();
    UninstallerRun unattended;
    unattended.answers = std::nullopt;
    ASSERT_EQ(m_sandbox.run(unattended), 1);

    EXPECT_EQ(m_sandbox.snapshot(), before);
    auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, kConfirm);
    EXPECT_EQ(alerts[0].hit, 2);
    std::string trace = m_sandbox.trace();
    EXPECT_NE(trace.find("Zelk-i Control Uninstaller: nobody could answer the confirmation (no terminal, or its "
                         "input ended): nothing was removed."), std::string::npos) << trace;
    EXPECT_NE(trace.find("ZELK_ALERT_ANSWERS=Yes"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("command:"), std::string::npos);
}

TEST_F(UninstallerEndToEnd, RefusedAuthorizationRemovesNothingShowsNoResultAndFails)
{
    for (const char* refusal : {"deny", "cancel", "fail-create"}) {
        SCOPED_TRACE(refusal);
        Sandbox sandbox;
        PackageDatabase database(sandbox.root());
        sandbox.makeFile("root/Library/Extensions/ZelkFireWire.kext/Info.plist");
        ASSERT_TRUE(database.add({kProductId, "4.1.0", {"Library/Extensions/ZelkFireWire.kext"}}));
        auto before = sandbox.snapshot();

        ASSERT_EQ(sandbox.run({"Yes", refusal}), 1);
        EXPECT_EQ(sandbox.snapshot(), before);
        EXPECT_EQ(sandbox.alerts().size(), 1u);
        EXPECT_NE(sandbox.trace().find("Zelk-i Control Uninstaller: Could not Authenticate\n"), std::string::npos);
    }
}

TEST_F(UninstallerEndToEnd, NothingInstalledAsksForNoRightsAndSaysNothingWasFound)
{
    m_sandbox.makeFolder("root/Library/Receipts");
    ASSERT_EQ(m_sandbox.run({"Yes", "deny"}), 0); // a refusal would show if rights were asked for

    auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].message, kNotFound);
    std::string trace = m_sandbox.trace();
    EXPECT_NE(trace.find("Zelk-i Control Uninstaller: No Zelk-i Control installation was found\n"), std::string::npos);
    EXPECT_EQ(trace.find("Could not Authenticate"), std::string::npos);
}

// A ZELK_INSTALL_ROOT that cannot be the volume: said on the standard error, status 1, no alert
// and nothing touched.
TEST_F(UninstallerEndToEnd, AnUnusableInstallRootFailsBeforeAnythingIsAsked)
{
    installProduct();
    m_sandbox.makeFile("a-file");
    auto before = m_sandbox.snapshot();
    const struct {
        std::string root;
        std::string message;
    } cases[] = {
        {m_sandbox.directory() + "/no-such-folder", "is not an existing folder"},
        {m_sandbox.directory() + "/a-file", "is not an existing folder"},
        {"root", "is not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        UninstallerRun run;
        run.installRoot = c.root;
        EXPECT_EQ(m_sandbox.run(run), 1);
        std::string trace = m_sandbox.trace();
        EXPECT_NE(trace.find("Zelk-i Control Uninstaller: the install root \"" + c.root + "\" " + c.message),
                  std::string::npos) << trace;
        EXPECT_TRUE(m_sandbox.alerts().empty());
        EXPECT_EQ(m_sandbox.snapshot(), before);
    }
}

// Entries that would reach outside the product are refused and left in place, while the
// product's other listed paths, its receipt and its record are removed. Every target of a
// hostile entry lies inside the sandbox, beside the root, so even a wrong removal could not
// reach beyond the test's own folder.
TEST_F(UninstallerEndToEnd, HostileEntriesAreRefusedAndLeftInPlace)
{
    const std::vector<std::string> victims = {
        "victim-of-bom", "victim-of-package", "linked-elsewhere/Data",
        "root/Library/ZelkFireWire/keep", "root/Library/Zelk-i Control/keep",
        "root/Applications/Zelk-i Control Extras",
        "root/Library/Application Support/-ZelkFireWire-options",
        "root/Library/ZelkFireWire-evil",
        "root/var/db/receipts/-ZelkFireWire.evil.pkginfo",
        "root/Library/Receipts/ZelkFireWire\n.pkg/Contents/Archive.bom",
        "root/Library/Receipts/Nested/ZelkFireWire-nested.pkg/Contents/Archive.bom",
        "root/Library/ZelkFireWire-nested-file",
    };
    const std::vector<std::string> product = {
        "root/Library/Extensions/ZelkFireWire.kext", "root/Applications/Zelk-i Control.app"};
    for (const char* path : {"victim-of-bom", "victim-of-package", "linked-elsewhere/Data",
                             "root/Library/ZelkFireWire/keep", "root/Library/Zelk-i Control/keep",
                             "root/Library/Application Support/-ZelkFireWire-options",
                             "root/Library/ZelkFireWire-evil", "root/Library/ZelkFireWire-nested-file",
                             "root/Library/Extensions/ZelkFireWire.kext/Info.plist",
                             "root/Applications/Zelk-i Control.app/Contents/Info.plist"})
        m_sandbox.makeFile(path);
    m_sandbox.makeSymlink("root/Applications/Zelk-i Control Extras", m_sandbox.directory() + "/linked-elsewhere");

    ASSERT_TRUE(zelk::sim::writeReceipt(m_sandbox.root(), "ZelkFireWire-4.1.0.pkg", {
        "./Library/Extensions/ZelkFireWire.kext", "./Library/ZelkFireWire/../../../victim-of-bom"}));
    ASSERT_TRUE(zelk::sim::writeReceipt(m_sandbox.root(), "ZelkFireWire\n.pkg", {"./Library/ZelkFireWire"}));
    m_sandbox.makeFolder("root/Library/Receipts/Nested/ZelkFireWire-nested.pkg/Contents");
    ASSERT_TRUE(zelk::sim::writeBillOfMaterials(
        m_sandbox.root() + "/Library/Receipts/Nested/ZelkFireWire-nested.pkg/Contents/Archive.bom",
        {"./Library/ZelkFireWire-nested-file"}));
    ASSERT_TRUE(m_database.add({kProductId, "4.1.0", {
        "Applications/Zelk-i Control.app", "Library/Zelk-i Control/../../../victim-of-package",
        "Applications/Zelk-i Control Extras/Data", "Library/Application Support/-ZelkFireWire-options"}}));
    ASSERT_TRUE(m_database.add({"-ZelkFireWire.evil", "1.0", {"Library/ZelkFireWire-evil"}}));

    ASSERT_EQ(m_sandbox.run(), 0);

    expectPresent(victims);
    expectAbsent(product);
    expectAbsent({kDriverReceipt});
    EXPECT_FALSE(m_database.contains(kProductId));
    EXPECT_TRUE(m_database.contains("-ZelkFireWire.evil"));

    auto alerts = m_sandbox.alerts();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].message.rfind(kRemoved, 0), 0u);
    EXPECT_NE(alerts[1].message.find("refused as unsafe and left in place"), std::string::npos);
    std::string trace = m_sandbox.trace();
    EXPECT_NE(trace.find("is a symbolic link"), std::string::npos);
    EXPECT_NE(trace.find("Refusing package id -ZelkFireWire.evil"), std::string::npos);
    EXPECT_NE(trace.find("ZelkFireWire\\n.pkg"), std::string::npos); // escaped, on one line
    expectEveryTraceLinePrefixed();
}

// A package record that cannot be forgotten, or a receipt whose bill of materials cannot be
// read: the alert says the removal is incomplete, the receipt stays so a later run can still
// find the files it lists, and the run fails. Records go only when everything else went: beside
// the unreadable receipt, the package's files go but its record stays.
TEST_F(UninstallerEndToEnd, FailuresAreReportedAndKeepTheirRecords)
{
    const struct {
        const char* name;
        bool brokenReceipt;
        bool forgetFails;
        const char* traced;
    } cases[] = {
        {"a record that cannot be forgotten", false, true, "\tCould not forget package com.zelk.pkg.ZelkFireWire\n"},
        {"a receipt that cannot be read", true, false,
         "\tKeeping package record for com.zelk.pkg.ZelkFireWire: the installation was not removed whole\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        PackageDatabase database(sandbox.root());
        sandbox.makeFile("root/Library/Extensions/ZelkFireWire.kext/Info.plist");
        if (c.brokenReceipt)
            sandbox.makeFile("root/Library/Receipts/ZelkFireWire-broken.pkg/Contents/Archive.bom");
        PackageRecord record {kProductId, "4.1.0", {"Library/Extensions/ZelkFireWire.kext"}};
        record.forgetFails = c.forgetFails;
        ASSERT_TRUE(database.add(record));

        ASSERT_EQ(sandbox.run(), 1);

        EXPECT_FALSE(sandbox.exists("root/Library/Extensions/ZelkFireWire.kext"));
        if (c.brokenReceipt) {
            EXPECT_TRUE(sandbox.exists("root/Library/Receipts/ZelkFireWire-broken.pkg"));
        }
        EXPECT_TRUE(database.contains(kProductId));
        auto alerts = sandbox.alerts();
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[1].message, kIncomplete);
        std::string trace = sandbox.trace();
        EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
        if (c.brokenReceipt) {
            EXPECT_NE(trace.find("\tKeeping package receipt for "), std::string::npos) << trace;
        }
    }
}

// Mounts a folder of the sandbox on a folder of its volume for one case, and takes it away again.
class BindMount {
public:
    BindMount(const std::string& source, const std::string& target)
        : m_target(target)
    {
        m_mounted = mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!m_mounted)
            ADD_FAILURE() << "cannot bind-mount " << source << " on " << target << ": " << std::strerror(errno);
    }
    ~BindMount() { release(); }
    void release()
    {
        if (m_mounted)
            umount2(m_target.c_str(), MNT_DETACH);
        m_mounted = false;
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

private:
    std::string m_target;
    bool m_mounted = false;
};

// A folder mounted inside the product's folders (a bind mount of a folder beside the volume: the
// same device, so only the mount table tells) is left alone and named, whether a listed folder
// holds it or the listed path is the mount itself; what lies around it goes, and the run fails.
// What a later run needs stays whole: the receipt and the record, the uninstaller installed in the
// root and its helpers' folder (a mount in that folder keeps it too). Once the mount is gone, the
// same uninstaller run again removes the rest, itself included.
TEST(UninstallerMounts, AMountInTheProductIsLeftAloneNamedAndASecondRunFinishesTheWork)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a folder needs root (the CI runs as root)";
    // A mount namespace of this test process's own, private: its mounts are seen by no other
    // process and go with it, however the test ends.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);

    const std::string product = "root/Library/Application Support/ZelkFireWire";
    const std::string helpers = "root/libexec/zelkfw";
    const struct {
        const char* name;
        std::vector<std::string> listed; // the package's paths
        std::string mountAt;             // in the sandbox
        std::string named;               // the trace's line for what the mount kept, after the sandbox's folder
        std::vector<std::string> gone;   // sandbox paths the first run removes
    } cases[] = {
        {"inside a listed folder", {"Library/Application Support/ZelkFireWire"}, product + "/Shared",
         "/" + product + "/Shared: another file system is mounted there\n", {product + "/firmware.bin"}},
        {"at a listed path", {"Library/Application Support/ZelkFireWire/Shared",
                              "Library/Application Support/ZelkFireWire/firmware.bin"}, product + "/Shared",
         "/" + product + "/Shared: another file system is mounted there\n", {product + "/firmware.bin"}},
        {"inside the helpers' folder", {"Library/Application Support/ZelkFireWire"}, helpers + "/Shared",
         "/" + helpers + ": another file system is mounted there\n", {product}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        PackageDatabase database(sandbox.root());
        UninstallerRun installed;
        installed.program = sandbox.installUninstaller();
        ASSERT_TRUE(zelk::sim::writeReceipt(sandbox.root(), "ZelkFireWire-4.1.0.pkg", installedUninstallerPaths));
        sandbox.makeFile(product + "/firmware.bin");
        sandbox.makeFolder(c.mountAt);
        sandbox.makeFile("elsewhere/keep");
        sandbox.makeFile("elsewhere/folder/keep");
        ASSERT_TRUE(database.add({kProductId, "4.1.0", c.listed}));
        BindMount mount(sandbox.directory() + "/elsewhere", sandbox.directory() + "/" + c.mountAt);

        EXPECT_EQ(sandbox.run(installed), 1);
        for (const std::string& path : {std::string("elsewhere/keep"), std::string("elsewhere/folder/keep"), c.mountAt + "/keep"})
            EXPECT_TRUE(sandbox.exists(path)) << path << " was removed";
        for (const std::string& path : c.gone)
            EXPECT_FALSE(sandbox.exists(path)) << path << " is still there";
        for (const std::string& path : kInstalledUninstaller)
            EXPECT_TRUE(sandbox.exists(path)) << path << " was removed, so no later run can finish the work";
        EXPECT_TRUE(sandbox.exists(kDriverReceipt));
        EXPECT_TRUE(database.contains(kProductId));
        std::string trace = sandbox.trace();
        EXPECT_NE(trace.find(sandbox.directory() + c.named), std::string::npos) << trace;
        EXPECT_NE(trace.find("Zelk-i Control Uninstaller: 1 item(s) could not be removed\n"), std::string::npos) << trace;
        auto alerts = sandbox.alerts();
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[1].message, kIncomplete);

        mount.release();
        EXPECT_EQ(sandbox.run(installed), 0) << sandbox.trace();
        alerts = sandbox.alerts(); // both runs' alerts
        ASSERT_EQ(alerts.size(), 4u);
        EXPECT_EQ(alerts[3].message, kRemoved);
        for (const std::string& path : {c.mountAt, product + "/firmware.bin", helpers, std::string("root/bin/Zelk-i Control Uninstaller"),
                                        std::string(kDriverReceipt)})
            EXPECT_FALSE(sandbox.exists(path)) << path << " is still there";
        EXPECT_FALSE(database.contains(kProductId));
        EXPECT_TRUE(sandbox.exists("elsewhere/folder/keep"));
    }
}

// What a test reads from the descriptor 9 it gave a run (its helpers have it too), until `until`
// is in it or every holder closed it (eof), or the limit.
struct Heard {
    std::string text;
    bool eof = false;
};

Heard listen(int fd, const std::string& until, double limitSeconds)
{
    Heard heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(limitSeconds * 1000));
    while (until.empty() || heard.text.find(until) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watched {fd, POLLIN, 0};
        const int ready = poll(&watched, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[256];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            heard.eof = true;
            break;
        }
        heard.text.append(buffer, static_cast<size_t>(got));
    }
    return heard;
}

// A helper in trouble: one that hangs is stopped at its time limit, or when the uninstaller is
// ended by a signal, with everything it started; one that is missing is named as such, also where
// nothing is installed (nothing was found: the alert does not say that something could not be
// removed). The run fails, and what a later run needs stays: the receipt, the record, the
// uninstaller and its helpers' folder.
TEST(UninstallerHelpers, AHelperInTroubleIsNamedStoppedWithTheRunAndKeepsWhatALaterRunNeeds)
{
    enum class Trouble { Missing, Hangs, HangsAndTheRunIsTerminated };
    const struct {
        const char* helper;
        Trouble trouble;
        bool installed; // the product is installed; else the root holds nothing of it
    } cases[] = {
        {"lsbom", Trouble::Hangs, true},
        {"pkgutil", Trouble::Hangs, true},
        {"lsbom", Trouble::HangsAndTheRunIsTerminated, true},
        {"pkgutil", Trouble::HangsAndTheRunIsTerminated, true},
        {"lsbom", Trouble::Missing, true},
        {"pkgutil", Trouble::Missing, false},
    };
    constexpr double kLimit = 0.5;     // the helpers' time limit where they are to reach it
    constexpr double kMargin = 10;     // for a loaded machine: all that is asked is "not forever"
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.helper) + " " + std::to_string(static_cast<int>(c.trouble)));
        Sandbox sandbox;
        PackageDatabase database(sandbox.root());
        UninstallerRun run;
        run.program = sandbox.installUninstaller();
        if (c.installed) {
            std::vector<std::string> listed = installedUninstallerPaths;
            listed.push_back("./Library/Extensions/ZelkFireWire.kext");
            ASSERT_TRUE(zelk::sim::writeReceipt(sandbox.root(), "ZelkFireWire-4.1.0.pkg", listed));
            sandbox.makeFile("root/Library/Extensions/ZelkFireWire.kext/Info.plist");
            ASSERT_TRUE(database.add({kProductId, "4.1.0", {"Applications/Zelk-i Control.app"}}));
            sandbox.makeFile("root/Applications/Zelk-i Control.app/Contents/Info.plist");
        }
        const std::string helper = sandbox.root() + "/libexec/zelkfw/" + c.helper;
        ASSERT_EQ(unlink(helper.c_str()), 0);
        if (c.trouble != Trouble::Missing) {
            // It says when it runs, and hangs in a process of its own beside it.
            std::ofstream(helper) << "#!/bin/sh\necho \"started $$\" >&9\nsleep 600\n";
            ASSERT_EQ(chmod(helper.c_str(), 0755), 0);
        }
        run.toolTimeLimit = c.trouble == Trouble::Hangs ? "0.5" : "60";
        int heard[2];
        ASSERT_EQ(pipe2(heard, O_CLOEXEC), 0);
        run.descriptor9 = heard[1];
        const pid_t pid = sandbox.start(run);
        close(heard[1]);
        ASSERT_GT(pid, 0);

        pid_t helperPid = 0;
        if (c.trouble != Trouble::Missing) {
            const Heard started = listen(heard[0], "\n", kMargin);
            ASSERT_EQ(started.text.rfind("started ", 0), 0u) << started.text;
            helperPid = std::atoi(started.text.c_str() + 8);
        }
        if (c.trouble == Trouble::HangsAndTheRunIsTerminated) {
            ASSERT_EQ(kill(pid, SIGTERM), 0);
        }
        // The descriptor closes when the run and every process of the helper are gone.
        const Heard rest = listen(heard[0], {}, kLimit + kMargin);
        EXPECT_TRUE(rest.eof) << "a helper's process is left, or the run did not end";
        close(heard[0]);
        if (!rest.eof && helperPid > 0) {
            kill(-helperPid, SIGKILL);
            kill(helperPid, SIGKILL);
            kill(-pid, SIGKILL);
        }
        const zelk::test::RunEnd end = sandbox.finish(pid, kMargin);
        ASSERT_TRUE(end.ended);

        for (const std::string& path : {std::string("root/bin/Zelk-i Control Uninstaller"), std::string("root/libexec/zelkfw")})
            EXPECT_TRUE(sandbox.exists(path)) << path << " was removed";
        if (c.installed) {
            EXPECT_TRUE(sandbox.exists(kDriverReceipt));
            EXPECT_TRUE(database.contains(kProductId));
        }
        if (c.installed && c.trouble != Trouble::Missing) { // a hang stops the run at once
            EXPECT_TRUE(sandbox.exists("root/Applications/Zelk-i Control.app/Contents/Info.plist"));
        }
        const std::string trace = sandbox.trace();
        if (c.trouble == Trouble::HangsAndTheRunIsTerminated) {
            EXPECT_EQ(end.signal, SIGTERM);
            continue;
        }
        EXPECT_EQ(end.status, 1) << trace;
        const std::string what = c.trouble == Trouble::Missing ? " is missing" : " did not finish within 0.5 s";
        EXPECT_NE(trace.find("Zelk-i Control Uninstaller: The uninstaller's helper " + helper + what + "\n"),
                  std::string::npos) << trace;
        auto alerts = sandbox.alerts();
        ASSERT_EQ(alerts.size(), 2u);
        EXPECT_EQ(alerts[1].message.rfind("The uninstaller's helper " + helper + what
                                          + ", so the Zelk-i Control installation could not be looked at whole.\n\n", 0), 0u)
            << alerts[1].message;
        EXPECT_EQ(alerts[1].message.find("could not be removed"), std::string::npos) << alerts[1].message;
        EXPECT_NE(alerts[1].message.find(c.installed ? "The package receipts were kept." : "No package receipt of it was found."),
                  std::string::npos) << alerts[1].message;
    }
}

} // namespace
