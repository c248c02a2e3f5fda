// The "System" page's host-controller report over sysfs fixtures: the built-in table, the online
// database served on 127.0.0.1 (a controller it does not know, a server that fails), a host
// without controllers, and saving the report (".txt" added, replacing asked, a failure shown).

#include "JuceTestEnvironment.h"
#include "RecordingDialogs.h"

#include <BusOhciCheckComponent.h>
#include <OhciLookupThread.h>
#include <OhciReport.h>

#include <LoopbackHttpServer.h>
#include <SysfsFixture.h>

#include <IOKit/ZelkIOKitTesting.h>

#include <gtest/gtest.h>

namespace {

using ohci_test::LoopbackHttpServer;
using ohci_test::SysfsFixture;

// The single entry matches only the first controller that addControllers makes; its notes text
// holds "%s %n", and the online test expects it shown literally, while its speed and support
// values come out as "Unknown." and "Limited driver support.".
const char* kDatabase = "<ohci1394devices><controller><vendorid>104c</vendorid><deviceid>8023</deviceid>"
                        "<vendorname>Texas Instruments</vendorname><chipset>TSB43AB22A</chipset><maxtx>8</maxtx><maxrx>4</maxrx>"
                        "<maxspeed>1600</maxspeed><support>2</support><notes>Seen online %s %n.</notes></controller></ohci1394devices>";

// Each test gets a fresh sysfs tree, a temporary folder, its own defaults scope and recording
// dialogs, so no report depends on an earlier test.
class OhciPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fwi::ohci1394_devices::set_messages (false);
        OhciLookupThread::setWindowless (true); // no display here
        fwi::ohci1394_devices::set_transfer_limits (1000, 2000, 1 << 20);
        // Points the IOKit registry emulation at the fixture's tree, so a scan sees only the
        // devices the test added; TearDown clears it again with nullptr.
        ZelkIORegistrySetSysfsRoot (sysfs.root().c_str());
        // createTempFile only picks an unused name, so the next line makes the folder that later
        // holds cpl.defs and saved reports.
        folder = juce::File::createTempFile ("ohci");
        folder.createDirectory();
        // Defaults without a file; useServer replaces them with ones read from the folder.
        defaults = std::make_unique<cpl_test::ScopedDefaults>();
    }
    // The database's address is a defaults setting: the panel's defaults point at `server`.
    void useServer (const LoopbackHttpServer& server)
    {
        // The old scope ends before the new one is made, so only one defaults scope is in force at
        // a time.
        defaults.reset();
        folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES><VALUE name=\"ohciDatabaseURL\" val=\"" + juce::String (server.url())
                                                          + "\"/></PROPERTIES>");
        defaults = std::make_unique<cpl_test::ScopedDefaults> (folder);
    }
    void TearDown() override
    {
        // The registry root and defaults are released before the folder they may read from is
        // deleted.
        ZelkIORegistrySetSysfsRoot (nullptr);
        defaults.reset();
        folder.deleteRecursively();
    }
    // A known controller, an unknown one of a known vendor, and a stranger.
    void addControllers()
    {
        // Only this device carries a revision and subsystem ids; the other two give four fields,
        // and their reports show "Revision: 0".
        sysfs.add ({ "0000:03:00.0", "0x0c0010", "0x104c", "0x8023", "0x02", "0x1043", "0x81fe" });
        sysfs.add ({ "0000:04:00.0", "0x0c0010", "0x104c", "0x7777" });
        sysfs.add ({ "0000:05:00.0", "0x0c0010", "0xabcd", "0x0001" });
    }
    // The switches are set without notification so that changing them starts no scan of its own;
    // only the explicit scan() builds the report returned.
    juce::String scan (BusOhciCheckComponent& page, bool online, bool verbose)
    {
        page.getOnlineSwitch().setToggleState (online, juce::dontSendNotification);
        page.getVerboseSwitch().setToggleState (verbose, juce::dontSendNotification);
        page.scan();
        return page.getLastReport();
    }

    std::unique_ptr<cpl_test::ScopedDefaults> defaults;
    SysfsFixture sysfs;
    juce::File folder;
    cpl_test::RecordingDialogs dialogs;
};

// The built-in table knows vendor 104c and chipset 8023 only, so the second controller keeps its
// vendor name but not its chipset, and the third knows neither.
TEST_F (OhciPageTest, BuiltInReportListsEveryController)
{
    addControllers();
    BusOhciCheckComponent page;
    const auto report = scan (page, false, false);
    EXPECT_EQ (report,
               "\nLooking for OHCI 1394 Host Controllers...\n"
               "\n1:\n  Vendor : (104c) Texas Instruments\n  Chipset: (8023) TSB43AB22A\n  Revision: 2"
               "\n  Max 1394 Speed Capability: S400\n  Support:  Compatible, no known issues."
               "\n2:\n  Vendor : (104c) Texas Instruments\n  Chipset: (7777) UNKNOWN\n  Revision: 0"
               "\n  Max 1394 Speed Capability: Unknown.\n  Support:  No support data available."
               "\n3:\n  Vendor : (abcd) UNKNOWN\n  Chipset: (0001) UNKNOWN\n  Revision: 0"
               "\n  Max 1394 Speed Capability: Unknown.\n  Support:  No support data available."
               "\n\nDone.");
    // The finished report is also shown once through the dialogs.
    EXPECT_EQ (dialogs.reports, juce::StringArray (report));

    // Verbose mode puts system lines first and adds a Details block with the subsystem ids and
    // isochronous context counts.
    const auto verbose = scan (page, false, true);
    EXPECT_TRUE (verbose.startsWith ("OS: Mac OS X "));
    EXPECT_TRUE (verbose.contains ("\nNumber of CPU's: "));
    EXPECT_TRUE (verbose.contains ("\n  Details:\n    Subsysten VendorId: 1043\n    Subsystem DeviceId: 81fe"
                                   "\n    Max # isoch Rx contexts: 4\n    Max # isoch Tx contexts: 8"));
}

TEST_F (OhciPageTest, NoControllersIsSaidPlainly)
{
    // The device's class is not 0x0c0010, so the scan finds no OHCI controller and prints
    // noControllersText between the header and "Done.".
    sysfs.add ({ "0000:00:1f.3", "0x040300", "0x8086", "0xa348" });
    BusOhciCheckComponent page;
    EXPECT_EQ (scan (page, false, false),
               juce::String ("\nLooking for OHCI 1394 Host Controllers...\n") + OhciReport::noControllersText + "\n\nDone.");
}

TEST_F (OhciPageTest, OnlineReportGoesOnPastControllersTheDatabaseLacks)
{
    addControllers();
    LoopbackHttpServer server (LoopbackHttpServer::Behaviour::Body, kDatabase);
    useServer (server);
    BusOhciCheckComponent page;
    const auto report = scan (page, true, false);
    EXPECT_TRUE (report.contains ("\n1:\n  Vendor : (104c) Texas Instruments\n  Chipset: (8023) TSB43AB22A\n  Revision: 2"
                                  "\n  Max 1394 Speed Capability: Unknown.\n  Support:  Limited driver support."
                                  "\n  Notes  :  Seen online %s %n."))
        << report;
    // With online data, the second controller's vendor is UNKNOWN even though the built-in table
    // names it: the database has no entry for it.
    EXPECT_TRUE (report.contains ("\n2:\n  Vendor : (104c) UNKNOWN"));
    EXPECT_TRUE (report.contains ("\n3:\n  Vendor : (abcd) UNKNOWN"));
    EXPECT_TRUE (report.endsWith ("No support data available.\n\nDone."));
    // One request serves all three controllers.
    EXPECT_EQ (server.requests(), 1);
}

TEST_F (OhciPageTest, WithoutOnlineDataTheReportSaysSoAndUsesTheBuiltInTable)
{
    addControllers();
    // Drop makes the lookup fail; the report then opens with noOnlineDataText and falls back to
    // the built-in names.
    LoopbackHttpServer server (LoopbackHttpServer::Behaviour::Drop);
    useServer (server);
    BusOhciCheckComponent page;
    const auto report = scan (page, true, false);
    EXPECT_TRUE (report.startsWith (juce::String ("\nLooking for OHCI 1394 Host Controllers...\n") + OhciReport::noOnlineDataText
                                    + "\n1:\n  Vendor : (104c) Texas Instruments\n  Chipset: (8023) TSB43AB22A"))
        << report;
    EXPECT_TRUE (report.contains ("\n3:\n"));
}

TEST_F (OhciPageTest, SavingAddsTheExtensionAsksBeforeReplacingAndReportsAFailure)
{
    addControllers();
    BusOhciCheckComponent page;
    // Button 1 saves the report; "report.TXT" does not count as the ".txt" extension, so
    // "report.TXT.txt" is written.
    dialogs.reportButton = 1;
    dialogs.saveAs = folder.getChildFile ("report.TXT");
    const auto report = scan (page, false, false);
    const auto saved = folder.getChildFile ("report.TXT.txt");
    ASSERT_TRUE (saved.existsAsFile());
    EXPECT_EQ (saved.loadFileAsString(), report); // as built: no byte-order mark, line ends kept
    // A new file asks nothing.
    EXPECT_TRUE (dialogs.confirmations.isEmpty());

    saved.replaceWithText ("keep");
    // Declining the replace question leaves the existing file as it was; the question is recorded
    // as title, "|", message.
    dialogs.confirmAnswer = false;
    scan (page, false, false);
    EXPECT_EQ (saved.loadFileAsString(), "keep");
    EXPECT_EQ (dialogs.confirmations,
               juce::StringArray ("Save OHCI Info to local file...|" + saved.getFullPathName() + " already exists.\rDo you want to replace it?"));

    // The parent folder does not exist, so saving fails and a single message says so.
    dialogs.saveAs = folder.getChildFile ("missing").getChildFile ("report");
    scan (page, false, false);
    ASSERT_EQ (dialogs.getMessages().size(), 1);
    EXPECT_TRUE (dialogs.getMessages()[0].startsWith ("Save OHCI Info to local file...|The report could not be saved"));

    dialogs.reportButton = 0; // "OK" closes without saving
    // Cleared so that an empty list proves this scan opened no file chooser.
    dialogs.choosers.clear();
    scan (page, false, false);
    EXPECT_TRUE (dialogs.choosers.isEmpty());
}

} // namespace
