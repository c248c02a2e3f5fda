// The Firmware Loader, Firmware Utils and Test pages against a simulated mixer's flash, driven as
// a user drives them: upload with the follow-up steps and the reset after which the device comes
// back with its new firmware, create, delete, download, test mode; and every failure the
// simulated loader can be made to give, each shown with its text and stopping the steps after it.

#include "JuceTestEnvironment.h"
#include "PanelViews.h"
#include "RecordingDialogs.h"

#include "../KitKernel.h"
#include "../LogCapture.h"

#include <ContentComp.h>
#include <DeviceFirmwareComponent.h>
#include <DeviceSimpleFirmwareComponent.h>
#include <DeviceTestComponent.h>
#include <EventLog.h>
#include <FWProgressBackgroundThread.h>

#include <sim/mixer/FirmwareImage.h>
#include <sim/mixer/SornMixer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace {

using kit_test::KitKernel;
using kit_test::mixer_kind;
using cpl_test::pumpUntil;
using Thread = FWProgressBackgroundThread;

// Bus address that the fault offsets below are counted from; the transaction error case adds 0x2C
// to it.
constexpr uint64_t kLoaderWindow = 0xFFFFE0100000ULL;

// One kernel host serves the whole suite; each test plugs its own mixer, builds a ContentComp over
// it, and gets its alerts, confirmations and save choices through RecordingDialogs instead of real
// dialogs.
class FirmwarePagesTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Started only once; if starting fails, sharedKernel stays null and startError holds the
        // reason, which SetUp reports for every test.
        if (! sharedKernel)
            sharedKernel = KitKernel::start (startError);
    }
    // The kernel host stops after the suite, before the program's statics go (its destruction
    // uses some of them).
    static void TearDownTestSuite() { sharedKernel.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE (sharedKernel) << startError;
        kernel = sharedKernel.get();
        // Set before any page can start a progress thread; TearDown turns it off again.
        Thread::setWindowless (true);
        // A fresh temporary folder per test holds the defaults file and every file the test
        // writes; TearDown deletes it.
        folder = juce::File::createTempFile ("fwpages");
        folder.createDirectory();
    }

    void TearDown() override
    {
        // The panel goes first, so no page is left over a mixer while it is unplugged; the short
        // pump then lets the unplug notifications be handled before the defaults go.
        content.reset();
        // Every mixer plugged since SetUp, not only the latest guid.
        for (auto guid : plugged)
            kernel->unplug (guid);
        cpl_test::pumpFor (std::chrono::milliseconds (20));
        defaults.reset();
        folder.deleteRecursively();
        Thread::setWindowless (false);
    }

    // Opens the panel with the firmware and test pages on, over one mixer with `knobs`.
    void openPanel (const sim::MixerKnobs& knobs = {}, const juce::String& extraDefaults = {})
    {
        // Turns on the three firmware and test tabs; extraDefaults is spliced in before the
        // closing tag, e.g. a frmwSector0006 value, which the tests show becoming the Loader
        // page's sector name.
        folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES><VALUE name=\"showSimpleTab\" val=\"1\"/>"
                                                          "<VALUE name=\"showAdvancedTab\" val=\"1\"/><VALUE name=\"showTestTab\" val=\"1\"/>"
                                                          + extraDefaults + "</PROPERTIES>");
        defaults = std::make_unique<cpl_test::ScopedDefaults> (folder);
        // guid names the latest mixer for the helpers; plugged keeps all of them for TearDown.
        guid = kernel->plug (mixer_kind::zelk_i, knobs);
        plugged.push_back (guid);
        content = std::make_unique<ContentComp> (ContentComp::StartupActions { [] (const juce::String&) {}, [] {} });
        content->setSize (698, 612);
        // Waits until both pages have read the device: a sector list and an image list; utils()
        // and loader() throw if either page is absent.
        ASSERT_TRUE (pumpUntil ([&] { return ! utils().getSectors().empty() && ! loader().getImages().empty(); }));
    }

    template <typename Page>
    Page& page()
    {
        // Throwing instead of returning null turns a missing page into a test failure instead of a
        // null dereference.
        if (auto* found = cpl_test::findDevicePage<Page> (*content))
            return *found;
        throw std::runtime_error ("no such page");
    }
    DeviceFirmwareComponent& utils() { return page<DeviceFirmwareComponent>(); }
    DeviceSimpleFirmwareComponent& loader() { return page<DeviceSimpleFirmwareComponent>(); }
    DeviceTestComponent& testPage() { return page<DeviceTestComponent>(); }

    sim::AppInfo runningApp()
    {
        sim::AppInfo info;
        // The info is copied inside the callback.
        kernel->with_mixer (guid, [&] (sim::SornMixer& m) { info = m.firmware_loader().app_info(); });
        return info;
    }
    // The bytes of the mixer's image `name`; empty when there is none.
    std::vector<uint8_t> flashImage (const std::string& name)
    {
        std::vector<uint8_t> bytes;
        kernel->with_mixer (guid, [&] (sim::SornMixer& m) {
            if (auto* image = m.firmware_loader().flash().find (name))
                bytes = m.firmware_loader().flash().data (*image);
        });
        return bytes;
    }
    void setLoaderKnobs (const sim::MixerKnobs& knobs)
    {
        kernel->with_mixer (guid, [&] (sim::SornMixer& m) { m.firmware_loader().set_knobs (knobs); });
    }

    juce::File writeFile (const juce::String& name, const std::vector<uint8_t>& bytes)
    {
        auto file = folder.getChildFile (name);
        // Overwrites any earlier file of that name in the test folder.
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    }

    // Uploads `bytes` into the new sector `name` from the Firmware Utils page; returns once the
    // page has listed the sector or shown a message.
    void uploadNewSector (const std::string& name, const std::vector<uint8_t>& bytes)
    {
        auto& page = utils();
        // Synchronous notification lets the page take the file before the click.
        page.getFileField().setCurrentFile (writeFile ("upload.bin", bytes), true, juce::sendNotificationSync);
        page.getSectorNameEditor().setText (name, false);
        page.getButton ("uploadButton").triggerClick();
        ASSERT_TRUE (pumpUntil ([&] {
            for (const auto& sector : page.getSectors())
                if (sector.name == name)
                    return true;
            // Any recorded alert also ends the wait, so failure cases return at once instead of
            // running out the timeout.
            return ! dialogs.getMessages().isEmpty();
        }));
    }

    bool listed (const std::string& name)
    {
        // Exact match; the listing may differ in case from a typed name (see "fis directory"
        // below).
        for (const auto& sector : utils().getSectors())
            if (sector.name == name)
                return true;
        return false;
    }

    static inline std::unique_ptr<KitKernel> sharedKernel;
    static inline std::string startError;
    KitKernel* kernel = nullptr;
    std::vector<uint64_t> plugged;
    uint64_t guid = 0;
    juce::File folder;
    std::unique_ptr<cpl_test::ScopedDefaults> defaults;
    std::unique_ptr<ContentComp> content;
    // Records alerts as "title|text", plus confirmations and choosers; saveAs is the file handed
    // back when a page asks where to save.
    cpl_test::RecordingDialogs dialogs;
};

TEST_F (FirmwarePagesTest, LoaderPageUpdatesTheApplicationAndTheDeviceComesBackRunningIt)
{
    openPanel();
    auto newer = runningApp();
    newer.application_version += 1u << 20; // one minor version up
    newer.build_date = "Dec 14 2026";
    const auto image = sim::make_application_image (newer, 150000, 42);
    auto& page = loader();
    EXPECT_EQ (page.getSectorName(), "sorn");
    page.getFileField().setCurrentFile (writeFile ("app.bin", image), true, juce::sendNotificationSync);
    EXPECT_TRUE (page.getFileText().contains ("Product:6"));

    page.getUploadButton().triggerClick();
    // Only the application version is filled in, and only the text from "app: " on is compared, so
    // the other fields do not affect the check.
    const auto expected = FirmwareVersion::describe ("Running info:", FirmwareVersion::vendorOf (guid), FirmwareVersion::productOf (guid),
                                                     { 0, newer.application_version, 0, 0, {}, {}, 0 }, "\n ");
    const auto appText = expected.fromFirstOccurrenceOf ("app: ", true, false);
    // Passes only once the simulated device runs the new application and the page shows it, so it
    // waits through the upload steps and the reset.
    ASSERT_TRUE (pumpUntil ([&] { return runningApp() == newer && loader().getRunningText().contains (appText); }))
        << (runningApp() == newer) << " " << appText << " " << loader().getRunningText() << " | " << dialogs.getMessages().joinIntoString ("|");
    // Flash holds the uploaded bytes exactly.
    EXPECT_EQ (flashImage ("sorn"), image);
    EXPECT_TRUE (dialogs.getMessages().isEmpty()) << dialogs.getMessages().joinIntoString ("|");
    // No step asked for confirmation.
    EXPECT_TRUE (dialogs.confirmations.isEmpty());
}

TEST_F (FirmwarePagesTest, LoaderPageStopsAtAFailedDeleteAndDoesNotReset)
{
    // The application sector of this product is one the loader refuses to delete.
    openPanel ({}, "<VALUE name=\"frmwSector0006\" val=\"redboot\"/>");
    // Snapshot of the running application and boot image, to prove below that nothing changed.
    const auto before = runningApp();
    const auto bootImage = flashImage ("redboot");
    auto newer = before;
    newer.application_version += 1u << 20;
    auto& page = loader();
    EXPECT_EQ (page.getSectorName(), "redboot");
    page.getFileField().setCurrentFile (writeFile ("app.bin", sim::make_application_image (newer, 4096, 3)), true,
                                        juce::sendNotificationSync);
    page.getUploadButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! dialogs.getMessages().isEmpty(); }));
    // The extra time lets any later alert or a reset show up before the exact checks.
    cpl_test::pumpFor (std::chrono::milliseconds (300));
    // A failed delete is reported with the checksum failure text, and it is the only alert.
    EXPECT_EQ (dialogs.getMessages(), juce::StringArray ({ juce::String ("File Upload|") + Thread::checksumFailedText }));
    EXPECT_EQ (runningApp(), before);
    EXPECT_EQ (flashImage ("redboot"), bootImage);
}

TEST_F (FirmwarePagesTest, LoaderPageRefusesAfterWarningsAndWithoutItsSector)
{
    openPanel ({}, "<VALUE name=\"frmwSector0006\" val=\"nothere\"/>");
    auto& page = loader();
    page.getFileField().setCurrentFile (writeFile ("app.bin", sim::make_application_image (runningApp(), 4096, 1)), true,
                                        juce::sendNotificationSync);
    page.getUploadButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! dialogs.getMessages().isEmpty(); }));
    // startsWith, since more text may follow the sector name.
    EXPECT_TRUE (dialogs.getMessages()[0].startsWith ("File Upload|Sector not found: nothere"));
}

TEST_F (FirmwarePagesTest, UtilsPageCreatesDeletesAndDownloads)
{
    openPanel();
    std::vector<uint8_t> bytes (3000);
    // The value wraps at 256, e.g. byte 37 holds 259 mod 256 = 3, so a shifted or truncated copy
    // fails the comparison.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t (i * 7);
    uploadNewSector ("extra", bytes);
    ASSERT_TRUE (listed ("extra")) << dialogs.getMessages().joinIntoString ("|");
    EXPECT_EQ (flashImage ("extra"), bytes);

    auto& page = utils();
    // Deletion goes by the typed name, not a table selection.
    page.getSectorNameEditor().setText ("extra", false);
    page.getButton ("deleteSectorButton").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! listed ("extra"); }));
    EXPECT_TRUE (flashImage ("extra").empty());
    // The deletion happened, so the recorded confirmation was answered yes.
    EXPECT_EQ (dialogs.confirmations, juce::StringArray ({ "Delete Sector|Confirm deleting sector: extra\n" }));

    dialogs.saveAs = folder.getChildFile ("flash.bin");
    page.getButton ("downloadButton").triggerClick();
    // 1 << 20 is 1,048,576 bytes; the long timeout allows for downloading that much.
    ASSERT_TRUE (pumpUntil ([&] { return dialogs.saveAs.getSize() == (1 << 20); }, std::chrono::seconds (60)))
        << dialogs.saveAs.getSize() << " " << dialogs.getMessages().joinIntoString ("|") << dialogs.choosers.joinIntoString ("|");
    juce::MemoryBlock flash;
    dialogs.saveAs.loadFileAsData (flash);
    const auto boot = flashImage ("redboot");
    ASSERT_FALSE (boot.empty());
    // Only the boot image's length at the start of the download is compared.
    EXPECT_EQ (0, std::memcmp (flash.getData(), boot.data(), boot.size())); // the boot loader starts the flash
    EXPECT_TRUE (dialogs.getMessages().isEmpty()) << dialogs.getMessages().joinIntoString ("|");
}

TEST_F (FirmwarePagesTest, UtilsPageKeepsReservedSectorsAndTypedNames)
{
    openPanel();
    auto& page = utils();
    // Choosing a row fills the name; a name typed afterwards stays through repaints.
    page.getTable().selectRow (0);
    // Row 0 is the boot loader's sector.
    EXPECT_EQ (page.getSectorNameEditor().getText(), "redboot");
    page.getSectorNameEditor().setText ("typed", false);
    // The page on show and its table painted (no window here: into an image), the chosen row's
    // name cell included.
    auto& tabs = content->getDeviceWindow()->getTabs();
    for (int i = 0; i < tabs.getNumTabs(); ++i)
        if (tabs.getTabContentComponent (i) == &page)
            tabs.setCurrentTabIndex (i);
    ASSERT_TRUE (page.isVisible());
    ASSERT_GT (page.getTable().getNumRows(), 0);
    // The snapshot forces the table to paint; the check after it shows painting left the typed
    // name alone.
    page.getTable().createComponentSnapshot (page.getTable().getLocalBounds());
    EXPECT_EQ (page.getSectorNameEditor().getText(), "typed");

    for (const char* reserved : { "FIS Directory", "RedBoot Config" }) {
        page.getSectorNameEditor().setText (reserved, false);
        page.getButton ("deleteSectorButton").triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return dialogs.getMessages().size() > 0; }));
        EXPECT_EQ (dialogs.getMessages()[0], "Delete Sector|Deletion of this sector is prohibited.");
        // Cleared so the next iteration's wait needs a new alert.
        dialogs.messages.clear();
    }
    // The reserved sector is still listed, under a lower-case name.
    EXPECT_TRUE (listed ("fis directory"));
}

TEST_F (FirmwarePagesTest, EachLoaderFailureShowsItsTextAndCreatesNothing)
{
    struct Case {
        const char* name;
        std::function<void (FirmwarePagesTest&)> fault;
        const char* text;
    };
    // Each fault is installed after the panel opens, since it needs that mixer's guid.
    const Case cases[] = {
        { "bad checksum", [] (FirmwarePagesTest& t) { sim::MixerKnobs k; k.loader_bad_checksum = true; t.setLoaderKnobs (k); },
          Thread::checksumFailedText },
        { "command never ends", [] (FirmwarePagesTest& t) { sim::MixerKnobs k; k.loader_silent = true; t.setLoaderKnobs (k); },
          Thread::checksumFailedText },
        { "progress stops",
          [] (FirmwarePagesTest& t) {
              sim::MixerKnobs k;
              // Commands answer after 300 ms, progress reaches 8 words and then stops.
              k.loader_command_delay_ms = 300;
              k.loader_progress_words = 8;
              k.loader_stops_progress = true;
              t.setLoaderKnobs (k);
          },
          Thread::checksumFailedText },
        { "transaction error",
          [] (FirmwarePagesTest& t) {
              fw::FaultKnobs f;
              f.fail_count = 1;
              f.fail_rcode = fw::RCode::address_error;
              // First and last offset are the same, so only that one address fails, and fail_count
              // limits it to one transaction.
              f.offset_first = f.offset_last = kLoaderWindow + 0x2C; // the upload's parameter block
              t.kernel->set_faults (t.guid, f);
          },
          Thread::communicationsErrorText },
    };
    // TEST_F runs SetUp and TearDown once, so each case repeats them by hand around its own panel
    // and mixer.
    for (const auto& c : cases) {
        SCOPED_TRACE (c.name);
        openPanel();
        c.fault (*this);
        uploadNewSector ("extra", std::vector<uint8_t> (2500, 0x5A));
        // The pause lets a second alert arrive, so the comparison proves there is exactly one.
        cpl_test::pumpFor (std::chrono::milliseconds (100));
        EXPECT_EQ (dialogs.getMessages(), juce::StringArray ({ juce::String ("File Upload|") + c.text }));
        // No sector was created.
        EXPECT_TRUE (flashImage ("extra").empty());
        // TearDown unplugs the mixer and deletes the folder, so plugged is cleared to avoid a
        // second unplug, and a new folder and the windowless setting restore what SetUp made; the
        // fixture's own TearDown then cleans up the last case.
        TearDown();
        dialogs.messages.clear();
        plugged.clear();
        folder = juce::File::createTempFile ("fwpages");
        folder.createDirectory();
        Thread::setWindowless (true);
    }
}

TEST_F (FirmwarePagesTest, TestPageSetsTheModeOrSaysTheDeviceCannot)
{
    openPanel();
    auto& page = testPage();
    EXPECT_TRUE (page.getInfoText().contains ("Unique Id: " + FirmwareVersion::guidText (guid)));
    // In this test, item id 6 leads the device to report test mode 5.
    page.getModeBox().setSelectedId (6);
    page.getSendButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] {
        // Stays empty unless the callback runs, so a missing mixer never matches 5.
        std::optional<uint32_t> mode;
        kernel->with_mixer (guid, [&] (sim::SornMixer& m) { mode = m.firmware_loader().test_mode(); });
        return mode == 5u;
    }));
    sim::MixerKnobs k;
    // The device now refuses test mode, and a second send must show that text.
    k.loader_no_test_mode = true;
    setLoaderKnobs (k);
    page.getSendButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return ! dialogs.getMessages().isEmpty(); }));
    EXPECT_EQ (dialogs.getMessages()[0], juce::String ("Set Test Mode|") + DeviceTestComponent::notSupportedText);
}

TEST_F (FirmwarePagesTest, ProgressThreadTextsAndAFailedDownloadLeavesNoFile)
{
    // The 30-character name is cut to its first 24 characters and the " ..." of the delete text is
    // absent; an unknown operation gives only "...".
    EXPECT_EQ (Thread::statusFor (2, {}, "abcdefghijklmnopqrstuvwxyz0123"), "Creating sector abcdefghijklmnopqrstuvwx");
    EXPECT_EQ (Thread::statusFor (1, {}, "x"), "Deleting sector x ...");
    EXPECT_EQ (Thread::statusFor (99, {}, {}), "...");
    openPanel();
    auto device = content->getDeviceWindow()->getDeviceList().bus()->find (guid);
    ASSERT_TRUE (device);
    // Its parent folder does not exist, so writing the download must fail.
    const auto target = folder.getChildFile ("no such folder").getChildFile ("flash.bin");
    // Registered for this test's lifetime only; it collects the logger's stamped lines.
    struct EventLogLines : juce::ActionListener {
        EventLogLines() { EventLogger::getInstance()->addActionListener (this); }
        ~EventLogLines() override { EventLogger::getInstance()->removeActionListener (this); }
        void actionListenerCallback (const juce::String& message) override { lines.add (message); }
        juce::StringArray lines;
    } eventLog;
    // Captures standard error lines.
    cpl_test::LogCapture log;
    // Called directly on this thread, so the outcome is known when it returns.
    EXPECT_EQ (Thread::perform (Thread::downloadFlash, target.getFullPathName(), {}, 0, device, false), Thread::Outcome::failed);
    // The alert is the one of any other error; the file and why it was not written go to the
    // event log and standard error.
    EXPECT_EQ (dialogs.getMessages(), juce::StringArray ({ juce::String ("File Upload|") + Thread::otherErrorText }))
        << dialogs.getMessages().joinIntoString ("\n---\n");
    EXPECT_EQ (juce::String (Thread::otherErrorText), "\n\nError.\n\nThe device firmware will not be changed.\n\n"
                                                      "Please try again and contact the device\nmanufacturer if the problem persists.");
    const auto why = "Firmware: " + target.getFullPathName() + " not saved (a temporary file cannot be made beside it (No such file or directory))";
    EXPECT_TRUE (log.lines.contains (why)) << log.lines.joinIntoString ("\n");
    // Event log lines arrive through the message loop, so they are awaited; each ends with " : "
    // and the text.
    EXPECT_TRUE (pumpUntil ([&] {
        for (const auto& line : eventLog.lines)
            if (line.endsWith (" : " + why))
                return true;
        return false;
    })) << eventLog.lines.joinIntoString ("\n");
    // A failed download leaves no file, partial or complete.
    EXPECT_FALSE (target.exists());
}

} // namespace
