#include <BillOfMaterials.h>
#include <PackageDatabase.h>

#include <gtest/gtest.h>

#include <ftw.h>
#include <unistd.h>

#include <fstream>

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

    EXPECT_EQ(database.packageIds(), (std::vector<std::string> {"com.a.other", "com.b.ZelkFireWire", "com.c.stuck"}));
    std::vector<std::string> files;
    ASSERT_TRUE(database.files("com.b.ZelkFireWire", files));
    EXPECT_EQ(files, (std::vector<std::string> {"Library", "Library/ZelkFireWire"}));
    EXPECT_FALSE(database.files("com.unknown", files));

    EXPECT_EQ(database.forget("com.b.ZelkFireWire"), PackageDatabase::ForgetResult::Forgotten);
    EXPECT_EQ(database.forget("com.b.ZelkFireWire"), PackageDatabase::ForgetResult::Unknown);
    EXPECT_EQ(database.forget("com.c.stuck"), PackageDatabase::ForgetResult::Failed);
    EXPECT_EQ(database.packageIds(), (std::vector<std::string> {"com.a.other", "com.c.stuck"}));
}

TEST_F(PackageDatabaseTest, IdsThatWouldNameOtherFilesAreUnknown)
{
    PackageDatabase database(m_volume);
    std::ofstream(m_volume + "/outside.pkginfo") << "id: outside\n";
    for (const char* id : {"../outside", "..", ".", "", "a/b", "a\nb"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(PackageDatabase::isStorableId(id));
        EXPECT_EQ(database.forget(id), PackageDatabase::ForgetResult::Unknown);
    }
    EXPECT_EQ(access((m_volume + "/outside.pkginfo").c_str(), F_OK), 0);
}

TEST_F(PackageDatabaseTest, BillOfMaterialsRoundTripsAndRejectsOtherFiles)
{
    const std::vector<std::string> paths = {".", "./Library", "./Library/ZelkFireWire it's.kext"};
    ASSERT_TRUE(zelk::sim::writeReceipt(m_volume, "ZelkFireWire.pkg", paths));
    std::vector<std::string> read;
    ASSERT_TRUE(zelk::sim::readBillOfMaterials(m_volume + "/Library/Receipts/ZelkFireWire.pkg/Contents/Archive.bom", read));
    EXPECT_EQ(read, paths);
    std::ofstream(m_volume + "/plain.txt") << "./Library\n";
    EXPECT_FALSE(zelk::sim::readBillOfMaterials(m_volume + "/plain.txt", read));
    EXPECT_FALSE(zelk::sim::readBillOfMaterials(m_volume + "/missing.bom", read));
}

} // namespace
