// The host-controller check: the registry scan over a sysfs fixture and this machine, the
// built-in table, the online database served on 127.0.0.1 (and the ways a server fails), and the
// system facts.

#include "LoopbackHttpServer.h"
#include "SysfsFixture.h"

#include <fwi_ohci1394_devices.h>

#include <IOKit/ZelkIOKitTesting.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

using fwi::OHCI1394_DEV_INFO;
using fwi::ohci1394_devices;
using ohci_test::LoopbackHttpServer;
using ohci_test::PciFunction;
using ohci_test::SysfsFixture;

namespace {

// Holds two controller entries and one unknown element, which is expected to be skipped. The first
// entry overrides the built-in values for 104c:8023 (chipset, maxspeed 1600, notes); the second
// has no chipset element.
const char* kDatabase = R"(<?xml version="1.0"?>
<ohci1394devices>
  <controller><vendorid>104c</vendorid><deviceid>8023</deviceid><vendorname>Texas Instruments</vendorname>
    <chipset>TSB43AB22A (online)</chipset><maxtx>8</maxtx><maxrx>4</maxrx><maxspeed>1600</maxspeed>
    <support>1</support><notes>Checked online.</notes></controller>
  <controller><vendorid>1106</vendorid><deviceid>3044</deviceid><vendorname>VIA Technologies</vendorname>
    <maxspeed>400</maxspeed><support>2</support></controller>
  <other>ignored</other>
</ohci1394devices>
)";

class OhciDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts with these limits and may tighten them before its lookup; the third
        // value caps the document size in bytes, as AnOversizedDocumentIsRefused shows.
        ohci1394_devices::set_messages(false);
        ohci1394_devices::set_transfer_limits(2000, 3000, 1 << 20);
        // Every registry scan in the test reads the fixture's temporary tree instead of this
        // machine's sysfs; TearDown clears the setting so later tests see the real one.
        ZelkIORegistrySetSysfsRoot(sysfs.root().c_str());
    }
    void TearDown() override { ZelkIORegistrySetSysfsRoot(nullptr); }

    // Two controllers (one the table knows, one of a known vendor only), beside a function that
    // is no 1394 controller, added out of address order.
    void addTwoControllers()
    {
        // The fields follow PciFunction: address, class, vendor, device, revision, subsystem
        // vendor, subsystem device. Class 0x0c0010 is kept by the scan; the 0x040300 function is
        // not.
        sysfs.add({ "0000:05:00.0", "0x0c0010", "0x1106", "0x3044", "0x80", "0x1043", "0x808a" });
        sysfs.add({ "0000:00:1f.3", "0x040300", "0x8086", "0xa348" });
        sysfs.add({ "0000:03:00.0", "0x0c0010", "0x104c", "0x8023", "0x00", "0x104c", "0x8023" });
    }

    SysfsFixture sysfs;
};

TEST_F(OhciDevicesTest, ScanFindsTheOhciFunctionsInAddressOrderWithTheirIds)
{
    addTwoControllers();
    sysfs.add({ "0000:07:00.0", "0x0c0010", "0x104c", "0x1234", "0x0a" });
    ohci1394_devices devices;
    // Three, because the 0x040300 function is skipped. Index 0 is 03:00.0, the lowest address,
    // even though it was added after 05:00.0.
    ASSERT_EQ(devices.count(), 3);
    OHCI1394_DEV_INFO info;
    ASSERT_EQ(devices.lookup(0, true, info), ohci1394_devices::kFilled);
    EXPECT_STREQ(info.vendorid, "104c");
    EXPECT_STREQ(info.deviceid, "8023");
    // The revision comes back as hex without prefix or leading zeros: "0x00" gives "0", "0x80"
    // gives "80", and "0x0a" gives "a".
    EXPECT_STREQ(info.revision, "0");
    EXPECT_EQ(info.subsystem_vendor, 0x104cu);
    ASSERT_EQ(devices.lookup(1, true, info), ohci1394_devices::kFilled);
    EXPECT_STREQ(info.deviceid, "3044");
    EXPECT_STREQ(info.revision, "80");
    EXPECT_EQ(info.subsystem_id, 0x808au);
    ASSERT_EQ(devices.lookup(2, true, info), ohci1394_devices::kFilled);
    EXPECT_STREQ(info.revision, "a");
    // An index one past the count and a negative index both give kPastTheEnd.
    EXPECT_EQ(devices.lookup(3, true, info), ohci1394_devices::kPastTheEnd);
    EXPECT_EQ(devices.lookup(-1, true, info), ohci1394_devices::kPastTheEnd);
}

TEST_F(OhciDevicesTest, NoControllersIsAnEmptyList)
{
    sysfs.add({ "0000:00:1f.3", "0x040300", "0x8086", "0xa348" });
    ohci1394_devices devices;
    // scan returns the number of 1394 functions it found, here none.
    EXPECT_EQ(devices.scan(), 0);
    OHCI1394_DEV_INFO info;
    EXPECT_EQ(devices.lookup(0, true, info), ohci1394_devices::kPastTheEnd);
}

TEST_F(OhciDevicesTest, ThisMachineScansWithoutFailing)
{
    // Undoes SetUp's root so the scan reads this machine's sysfs; any count, zero included,
    // passes.
    ZelkIORegistrySetSysfsRoot(nullptr);
    ohci1394_devices devices;
    EXPECT_GE(devices.count(), 0);
}

TEST_F(OhciDevicesTest, BuiltInTableLookups)
{
    // Each case is one lone function, looked up with true, so only the built-in table answers. A
    // known vendor with an unknown device still gets the vendor name, but its other fields stay
    // UNKNOWN, support is 65535 and exact_match is 0. A null notes value checks only that the
    // table's text contains "limited capability".
    struct Case {
        const char *vendor, *device;
        const char *vendorname, *chipset, *maxtx, *maxrx;
        int maxspeed, support;
        bool exact;
        const char* notes;
    } cases[] = {
        { "0x104c", "0x8023", "Texas Instruments", "TSB43AB22A", "8", "4", 400, 1, true, "" },
        { "0x104c", "0x7777", "Texas Instruments", "UNKNOWN", "UNKNOWN", "UNKNOWN", 0, 65535, false, "" },
        { "0x1033", "0x63", "NEC Electronics", "D72862", "4", "4", 400, 0, true,
          "This controller is not compatible with SORN drivers." },
        { "0x1106", "0x3040", "VIA Technologies", "VT6306", "8", "8", 400, 2, true, nullptr },
        { "0xabcd", "0x0001", "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", 0, 65535, false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + ":" + c.device);
        // Each case has its own fixture and root for the lookup, in place of SetUp's tree.
        SysfsFixture one;
        one.add({ "0000:01:00.0", "0x0c0010", c.vendor, c.device });
        ZelkIORegistrySetSysfsRoot(one.root().c_str());
        ohci1394_devices devices;
        OHCI1394_DEV_INFO info;
        ASSERT_EQ(devices.lookup(0, true, info), ohci1394_devices::kFilled);
        EXPECT_EQ(info.looked_up, 1);
        EXPECT_EQ(info.exact_match, c.exact ? 1 : 0);
        EXPECT_STREQ(info.vendorname, c.vendorname);
        EXPECT_STREQ(info.chipset, c.chipset);
        EXPECT_STREQ(info.maxtx, c.maxtx);
        EXPECT_STREQ(info.maxrx, c.maxrx);
        EXPECT_EQ(info.maxspeed, c.maxspeed);
        EXPECT_EQ(info.support, c.support);
        if (c.notes)
            EXPECT_STREQ(info.notes, c.notes);
        else
            EXPECT_NE(std::strstr(info.notes, "limited capability"), nullptr);
    }
}

TEST_F(OhciDevicesTest, OnlineDatabaseFillsKnownControllersAndMissesUnknownOnes)
{
    addTwoControllers();
    sysfs.add({ "0000:07:00.0", "0x0c0010", "0x9999", "0x0001" });
    LoopbackHttpServer server(LoopbackHttpServer::Behaviour::Body, kDatabase);
    ohci1394_devices::set_database_url(server.url());
    {
        ohci1394_devices devices;
        OHCI1394_DEV_INFO info;
        // With false the online database is consulted, and its entry replaces the built-in values
        // even where they differ, as maxspeed 1600 does.
        ASSERT_EQ(devices.lookup(0, false, info), ohci1394_devices::kFilled);
        EXPECT_STREQ(info.chipset, "TSB43AB22A (online)");
        EXPECT_EQ(info.maxspeed, 1600);
        EXPECT_STREQ(info.notes, "Checked online.");
        EXPECT_EQ(info.exact_match, 1);
        // No chipset element: the entry's empty text replaces "UNKNOWN".
        ASSERT_EQ(devices.lookup(1, false, info), ohci1394_devices::kFilled);
        EXPECT_STREQ(info.chipset, "");
        EXPECT_EQ(info.support, 2);
        // 9999:0001 has no online entry: kNotOnline, with the ids filled from the scan but the
        // vendor name left UNKNOWN and looked_up 0.
        ASSERT_EQ(devices.lookup(2, false, info), ohci1394_devices::kNotOnline);
        EXPECT_STREQ(info.vendorid, "9999");
        EXPECT_STREQ(info.vendorname, "UNKNOWN");
        EXPECT_EQ(info.looked_up, 0);
        EXPECT_EQ(devices.lookup(3, false, info), ohci1394_devices::kPastTheEnd);
        EXPECT_EQ(server.requests(), 1); // one download serves every look-up of the interval
    }
    // The list went with the object, so the next object downloads again.
    ohci1394_devices again;
    OHCI1394_DEV_INFO info;
    EXPECT_EQ(again.lookup(0, false, info), ohci1394_devices::kFilled);
    EXPECT_EQ(server.requests(), 2);
}

TEST_F(OhciDevicesTest, AServerThatFailsGivesNoOnlineDataWithinTheLimit)
{
    addTwoControllers();
    // The 100 padding spaces make the Slow transfer, at 200 ms per byte, run for minutes, well
    // past the limits set below.
    const std::string longDocument = std::string(kDatabase) + std::string(100, ' ');
    struct Case {
        const char* name;
        LoopbackHttpServer::Behaviour behaviour;
        std::string body;
    } cases[] = {
        { "not found", LoopbackHttpServer::Behaviour::NotFound, "" },
        { "dropped", LoopbackHttpServer::Behaviour::Drop, "" },
        { "slow", LoopbackHttpServer::Behaviour::Slow, longDocument },
        { "cut short", LoopbackHttpServer::Behaviour::HalfBody, kDatabase },
        { "empty", LoopbackHttpServer::Behaviour::Body, "" },
        { "malformed", LoopbackHttpServer::Behaviour::Body, "<ohci1394devices><controller><vendorid>104c</vend" },
        { "wrong root", LoopbackHttpServer::Behaviour::Body, "<devices><controller/></devices>" },
        { "external entity", LoopbackHttpServer::Behaviour::Body,
          "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><ohci1394devices><controller><vendorid>104c"
          "</vendorid><deviceid>8023</deviceid><chipset>&x;</chipset></controller></ohci1394devices>" },
    };
    // Tighter limits for every case; the elapsed-time check below requires each failing server to
    // be abandoned within 5 seconds.
    ohci1394_devices::set_transfer_limits(1000, 1000, 1 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(c.behaviour, c.body);
        ohci1394_devices::set_database_url(server.url());
        ohci1394_devices devices;
        OHCI1394_DEV_INFO info;
        const auto start = std::chrono::steady_clock::now();
        const int result = devices.lookup(0, false, info);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The document with the entity is still accepted, but the chipset must hold no text read
        // through the entity.
        if (std::string(c.name) == "external entity") {
            // The entity is neither fetched nor expanded.
            ASSERT_EQ(result, ohci1394_devices::kFilled);
            EXPECT_EQ(std::strstr(info.chipset, "root:"), nullptr);
        } else {
            // Every other failure gives kNoOnlineData and still fills the ids from the scan.
            EXPECT_EQ(result, ohci1394_devices::kNoOnlineData);
            EXPECT_STREQ(info.vendorid, "104c");
        }
    }
}

TEST_F(OhciDevicesTest, AnOversizedDocumentIsRefused)
{
    addTwoControllers();
    // kDatabase plus 4096 spaces is far over the 1024-byte cap that is set before the devices
    // object is made.
    LoopbackHttpServer server(LoopbackHttpServer::Behaviour::Body, std::string(kDatabase) + std::string(4096, ' '));
    ohci1394_devices::set_database_url(server.url());
    ohci1394_devices::set_transfer_limits(1000, 2000, 1024);
    ohci1394_devices devices;
    OHCI1394_DEV_INFO info;
    EXPECT_EQ(devices.lookup(0, false, info), ohci1394_devices::kNoOnlineData);
}

TEST(OhciParseTest, FieldsAreCutToTheirSizeAtCharacterBoundaries)
{
    ohci1394_devices::set_messages(false);
    const std::string name(100, 'a');
    // The inputs are chosen to overflow their fields: 12 vendor-id digits, 100 name characters, 62
    // ASCII characters followed by a two-byte UTF-8 character, a speed above INT32_MAX, and a
    // negative support value.
    const std::string text = "<ohci1394devices><controller><vendorid>123456789abc</vendorid><vendorname>" + name
        + "</vendorname><chipset>" + std::string(62, 'c') + "\xc3\xa9</chipset><maxspeed>99999999999</maxspeed>"
          "<support>-3</support></controller></ohci1394devices>";
    auto list = ohci1394_devices::parse(text.data(), text.size());
    ASSERT_EQ(list.size(), 1u);
    // The vendor id is cut to 8 characters and the name to 79; the chipset drops the whole
    // two-byte character instead of half of it.
    EXPECT_STREQ(list[0].vendorid, "12345678");
    EXPECT_EQ(std::string(list[0].vendorname), std::string(79, 'a'));
    EXPECT_EQ(std::string(list[0].chipset), std::string(62, 'c')); // the two-byte character does not fit
    // An out-of-range speed is clamped to INT32_MAX; a negative support value is kept as it is.
    EXPECT_EQ(list[0].maxspeed, INT32_MAX);
    EXPECT_EQ(list[0].support, -3);
    // A null pointer with zero length gives an empty list.
    EXPECT_TRUE(ohci1394_devices::parse(nullptr, 0).empty());
}

TEST(OhciSystemTest, VersionAndMachineFactsFitTheirBuffers)
{
    ohci1394_devices devices;
    char version[64];
    ASSERT_TRUE(devices.os_version(version, sizeof(version)));
    EXPECT_EQ(std::string(version).rfind("Mac OS X ", 0), 0u);
    char facts[512];
    // 0 means success; the facts include a CPU count line and a memory size in MB.
    EXPECT_EQ(devices.system_info(facts, sizeof(facts)), 0);
    EXPECT_NE(std::strstr(facts, "\nNumber of CPU's: "), nullptr);
    EXPECT_NE(std::strstr(facts, " MB\n"), nullptr);
    char small[12];
    // The buffer is filled with 'x' first, so strlen proves that output to 12 bytes is terminated
    // at 11 and matches the first 11 characters of the full text.
    std::memset(small, 'x', sizeof(small));
    devices.system_info(small, sizeof(small));
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
    EXPECT_EQ(std::string(small), std::string(facts).substr(0, sizeof(small) - 1));
}

} // namespace
