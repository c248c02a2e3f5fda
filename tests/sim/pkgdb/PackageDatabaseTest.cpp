/*
 * Tests for the simulated package database and bill-of-materials files, each run inside its own
 * temporary folder. The fixture creates the folder with mkdtemp before each test and removes it,
 * depth first, afterwards. The tests cover adding, listing and forgetting records, ids that must
 * never reach files outside the database, a bill of materials that reads back what was written and
 * rejects other files, and writes that fail because of what already stands at the path or because
 * the disk is full.
 */
#include <BillOfMaterials.h>
#include <PackageDatabase.h>

#include <gtest/gtest.h>

#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

using zelk::sim::PackageDatabase;

namespace {

class PackageDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/zelk-pkgdb-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_volume = name;
    }
    void TearDown() override
    {
        // FTW_DEPTH visits a folder's contents before the folder itself, so remove() finds it
        // empty; FTW_PHYS removes symlinks themselves instead of following them. The callback
        // always returns 0, so one failed removal does not stop the walk.
        nftw(m_volume.c_str(), [](const char* path, const struct stat*, int, FTW*) { return ::remove(path), 0; },
             8, FTW_DEPTH | FTW_PHYS);
    }
    std::string m_volume;
};

TEST_F(PackageDatabaseTest, RecordsListAndForgetPackages)
{
    PackageDatabase database(m_volume + "/");
    ASSERT_TRUE(database.add({"com.b.ZelkFireWire", "4.1.0", {"Library", "Library/ZelkFireWire"}}));
    ASSERT_TRUE(database.add({"com.a.other", "1.0", {}}));
    zelk::sim::PackageRecord stuck {"com.c.stuck", "1.0", {"x"}};
    stuck.forgetFails = true;
    ASSERT_TRUE(database.add(stuck));

    // Packages were added as b, a, c, but the ids come back sorted.
    EXPECT_EQ(database.packageIds(), (std::vector<std::string> {"com.a.other", "com.b.ZelkFireWire", "com.c.stuck"}));
    std::vector<std::string> files;
    ASSERT_TRUE(database.files("com.b.ZelkFireWire", files));
    EXPECT_EQ(files, (std::vector<std::string> {"Library", "Library/ZelkFireWire"}));
    EXPECT_FALSE(database.files("com.unknown", files));

    // A second forget of the same id reports Unknown because the first one removed the record.
    EXPECT_EQ(database.forget("com.b.ZelkFireWire"), PackageDatabase::ForgetResult::Forgotten);
    EXPECT_EQ(database.forget("com.b.ZelkFireWire"), PackageDatabase::ForgetResult::Unknown);
    // forgetFails makes forget report Failed, and the next check shows the record is still listed.
    EXPECT_EQ(database.forget("com.c.stuck"), PackageDatabase::ForgetResult::Failed);
    EXPECT_EQ(database.packageIds(), (std::vector<std::string> {"com.a.other", "com.c.stuck"}));
}

TEST_F(PackageDatabaseTest, IdsThatWouldNameOtherFilesAreUnknown)
{
    PackageDatabase database(m_volume);
    std::ofstream(m_volume + "/outside.pkginfo") << "id: outside\n";
    // These ids contain path separators, dot entries, an empty name or a newline; none may be
    // stored, and forgetting one must not touch a file.
    for (const char* id : {"../outside", "..", ".", "", "a/b", "a\nb"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(PackageDatabase::isStorableId(id));
        EXPECT_EQ(database.forget(id), PackageDatabase::ForgetResult::Unknown);
    }
    // The decoy record in the volume root must still exist after every forget attempt above.
    EXPECT_EQ(access((m_volume + "/outside.pkginfo").c_str(), F_OK), 0);
}

TEST_F(PackageDatabaseTest, BillOfMaterialsRoundTripsAndRejectsOtherFiles)
{
    // The last path contains a space and an apostrophe, so the round trip must keep them exactly.
    const std::vector<std::string> paths = {".", "./Library", "./Library/ZelkFireWire it's.kext"};
    ASSERT_TRUE(zelk::sim::writeReceipt(m_volume, "ZelkFireWire.pkg", paths));
    std::vector<std::string> read;
    // writeReceipt puts the bill at Library/Receipts/<package>/Contents/Archive.bom under the
    // volume.
    ASSERT_TRUE(zelk::sim::readBillOfMaterials(m_volume + "/Library/Receipts/ZelkFireWire.pkg/Contents/Archive.bom", read));
    EXPECT_EQ(read, paths);
    std::ofstream(m_volume + "/plain.txt") << "./Library\n";
    // A plain text file whose content looks like a path list is still rejected, and so is a path
    // with no file.
    EXPECT_FALSE(zelk::sim::readBillOfMaterials(m_volume + "/plain.txt", read));
    EXPECT_FALSE(zelk::sim::readBillOfMaterials(m_volume + "/missing.bom", read));
}

// A record or bill of materials that cannot be written says which file and why, and leaves what
// stood there as it was: a FIFO is never opened (the write would block), a folder never replaced,
// and a file system that is full (a small one of its own, which only root can mount) keeps the
// old file whole.
TEST_F(PackageDatabaseTest, ARecordThatCannotBeWrittenNamesTheFileAndLeavesTheOldOne)
{
    const std::string receipts = m_volume + "/var/db/receipts";
    ASSERT_TRUE(zelk::sim::makeDirectories(receipts));
    const std::string record = receipts + "/com.b.ZelkFireWire.pkginfo";
    const std::string bom = m_volume + "/Archive.bom";
    const struct {
        const char* what;
        std::string path;
        std::function<bool(const std::string&)> make;
        const char* reason;
    } cases[] = {
        { "FIFO at the record", record, [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, "it is a FIFO" },
        { "folder at the bill", bom, [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, "it is a folder" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.make(c.path));
        std::string error;
        // The path decides which writer runs: the record path goes through PackageDatabase::add,
        // and the bill path through writeBillOfMaterials.
        const bool written = c.path == record ? PackageDatabase(m_volume).add({ "com.b.ZelkFireWire", "4.1.0", { "Library" } }, &error)
                                              : zelk::sim::writeBillOfMaterials(c.path, { "." }, &error);
        EXPECT_FALSE(written);
        // The error message has the form "<path> not saved (<reason>)".
        EXPECT_EQ(error, c.path + " not saved (" + c.reason + ")");
        ::remove(c.path.c_str());
    }

    const std::string small = m_volume + "/small";
    ASSERT_TRUE(zelk::sim::makeDirectories(small));
    // Mounting tmpfs needs root, so without it the test stops here as skipped, after the FIFO and
    // folder cases have already run.
    if (::mount("zelk-pkgdb", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "a small file system needs root to mount it";
    struct Unmount {
        std::string at;
        // MNT_DETACH unmounts lazily, so the destructor succeeds even if something under the mount
        // is still open, and it also runs when an assertion returns early.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount { small };
    ASSERT_TRUE(zelk::sim::writeBillOfMaterials(small + "/Archive.bom", { "." }));
    std::string error;
    // 20000 paths of about 20 bytes each come to roughly 400 KB, far more than the 64 KB file
    // system, so the write runs out of space.
    EXPECT_FALSE(zelk::sim::writeBillOfMaterials(small + "/Archive.bom", std::vector<std::string>(20000, "./a/long/enough/path"), &error));
    EXPECT_EQ(error, small + "/Archive.bom not saved (it cannot be written (No space left on device))");
    std::vector<std::string> paths;
    // The failed write must leave the earlier one-entry bill readable and unchanged.
    EXPECT_TRUE(zelk::sim::readBillOfMaterials(small + "/Archive.bom", paths));
    EXPECT_EQ(paths, std::vector<std::string> { "." });
}

} // namespace
