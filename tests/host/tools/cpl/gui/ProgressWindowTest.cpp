// The firmware progress window on an X server of the test's own (Xvfb): an upload runs behind the
// real modal window with its worker thread, and cancelling the window stops the upload promptly
// (the worker is never killed) without an image being made or an error being shown; an error of
// the operation is shown above the progress window. Also the host-controller report window's
// layout.

#include "JuceTestEnvironment.h"
#include "PanelViews.h"
#include "RecordingDialogs.h"
#include "TestDisplay.h"

#include "../KitKernel.h"

#include <ContentComp.h>
#include <DeviceFirmwareComponent.h>
#include <FWProgressBackgroundThread.h>
#include <FlashSession.h>
#include <PanelDialogs.h>
#include <TheSystemBase.h>

#include <sim/mixer/SornMixer.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;

const std::unique_ptr<ChildProcess> display = cpl_test::startDisplay();

class Canceller : public juce::Timer {
public:
    void timerCallback() override
    {
        auto* window = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        if (window == nullptr || window->getName() != "Firmware progress...")
            return;
        if (++ticksShown == 5) { // half a second into the upload
            sawWindow = true;
            window->exitModalState (0); // what the window's Cancel button does
            stopTimer();
        }
    }
    int ticksShown = 0;
    bool sawWindow = false;
};

TEST (ProgressWindowTest, CancellingAnUploadStopsItAndMakesNoImage)
{
    ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
    std::string error;
    auto kernel = kit_test::KitKernel::start (error);
    ASSERT_TRUE (kernel) << error;
    auto folder = juce::File::createTempFile ("progress");
    folder.createDirectory();
    folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES><VALUE name=\"showAdvancedTab\" val=\"1\"/></PROPERTIES>");
    {
        cpl_test::ScopedDefaults defaults (folder);
        cpl_test::RecordingDialogs dialogs;
        sim::MixerKnobs knobs;
        knobs.loader_command_delay_ms = 20; // each 1 KiB chunk takes a while, as on a real device
        const auto guid = kernel->plug (kit_test::mixer_kind::zelk_i, knobs);
        {
            ContentComp content ({ [] (const juce::String&) {}, [] {} });
            content.setSize (698, 612);
            juce::Desktop::getInstance(); // the display connection is open from here on
            cpl_test::tolerateMissingWindowManager();
            auto* page = cpl_test::findDevicePage<DeviceFirmwareComponent> (content);
            ASSERT_NE (page, nullptr);
            ASSERT_TRUE (cpl_test::pumpUntil ([&] { return ! page->getSectors().empty(); }));

            auto file = folder.getChildFile ("big.bin");
            file.replaceWithText (juce::String::repeatedString ("firmware", 40000)); // 320 KB: seconds of chunks
            page->getFileField().setCurrentFile (file, true, juce::sendNotificationSync);
            page->getSectorNameEditor().setText ("extra", false);

            Canceller canceller;
            canceller.startTimer (100);
            const auto start = std::chrono::steady_clock::now();
            page->getButton ("uploadButton").triggerClick();
            ASSERT_TRUE (cpl_test::pumpUntil ([&] { return canceller.sawWindow && ! FlashSession::isRunning(); }, 30s));
            EXPECT_LT (std::chrono::steady_clock::now() - start, 5s);
            cpl_test::pumpFor (200ms);
            EXPECT_TRUE (dialogs.getMessages().isEmpty()) << dialogs.getMessages().joinIntoString ("|");
            bool made = true;
            kernel->with_mixer (guid, [&] (sim::SornMixer& m) { made = m.firmware_loader().flash().find ("extra") != nullptr; });
            EXPECT_FALSE (made);
            for (const auto& sector : page->getSectors())
                EXPECT_NE (sector.name, "extra");
        }
        kernel->unplug (guid);
    }
    folder.deleteRecursively();
}

// Closes the first message box titled "File Upload" that comes up, noting how it stood.
class ErrorBoxWatcher : public juce::Timer {
public:
    void timerCallback() override
    {
        auto* box = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        if (box == nullptr || box->getName() != "File Upload")
            return;
        seen = true;
        aboveOthers = box->isAlwaysOnTop();
        modalWindows = juce::Component::getNumCurrentlyModalComponents();
        box->exitModalState (0); // its OK button
        stopTimer();
    }
    bool seen = false;
    bool aboveOthers = false;
    int modalWindows = 0;
};

TEST (ProgressWindowTest, AnErrorOfTheOperationIsShownAboveTheProgressWindow)
{
    ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
    std::string error;
    auto kernel = kit_test::KitKernel::start (error);
    ASSERT_TRUE (kernel) << error;
    const auto guid = kernel->plug (kit_test::mixer_kind::zelk_i);
    {
        cpl_test::ScopedDefaults defaults;
        auto system = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
        juce::Desktop::getInstance();
        cpl_test::tolerateMissingWindowManager();
        ASSERT_FALSE (system->buses().empty());
        auto devices = system->buses().front()->devices();
        ASSERT_EQ (devices.size(), 1u);

        // A download into a folder that does not exist fails on the worker, which shows its
        // error while the progress window is still up.
        ErrorBoxWatcher watcher;
        watcher.startTimer (20);
        const auto outcome = FWProgressBackgroundThread::perform (FWProgressBackgroundThread::downloadFlash,
                                                                  "/nonexistent-zelk-folder/flash.bin", {}, 0, devices[0], false);
        EXPECT_EQ (outcome, FWProgressBackgroundThread::Outcome::failed);
        ASSERT_TRUE (watcher.seen);
        EXPECT_EQ (watcher.modalWindows, 2) << "the progress window and the box";
        EXPECT_TRUE (watcher.aboveOthers);
        devices.clear();
        system->close();
    }
    kernel->unplug (guid);
}

TEST (ReportWindowTest, TheReportSitsBetweenTheTitleAndTheButtonsWhichStayInTheWindow)
{
    ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
    cpl_test::ScopedDefaults defaults;
    juce::Desktop::getInstance();
    cpl_test::tolerateMissingWindowManager();
    const juce::String report = "\nLooking for OHCI 1394 Host Controllers...\n\n\nDone.";
    auto window = PanelDialogs::makeReportWindow ("OHCI Controller Info", report);
    EXPECT_EQ (window->getWidth(), 520);
    EXPECT_EQ (window->getHeight(), 520);

    juce::TextEditor* text = nullptr;
    juce::Array<juce::TextButton*> buttons;
    for (auto* child : window->getChildren()) {
        if (auto* editor = dynamic_cast<juce::TextEditor*> (child))
            text = editor;
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttons.add (button);
    }
    ASSERT_NE (text, nullptr);
    EXPECT_EQ (text->getText(), report);
    EXPECT_EQ (text->getWidth(), 480);
    EXPECT_EQ (text->getHeight(), 400);
    // Below the title, which the window draws along its top.
    EXPECT_GE (text->getY(), 40);
    ASSERT_EQ (buttons.size(), 2);
    juce::StringArray names;
    for (auto* button : buttons) {
        names.add (button->getButtonText());
        EXPECT_TRUE (window->getLocalBounds().contains (button->getBounds())) << button->getButtonText();
        EXPECT_FALSE (button->getBounds().intersects (text->getBounds())) << button->getButtonText();
        EXPECT_TRUE (button->isVisible());
    }
    EXPECT_EQ (names, juce::StringArray ("OK", "Save to file"));
}

} // namespace
