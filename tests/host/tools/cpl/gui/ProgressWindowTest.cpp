// The firmware progress window on an X server of the test's own (Xvfb): an upload runs behind the
// real modal window with its worker thread, and cancelling the window stops the upload promptly
// (the worker is never killed) without an image being made or an error being shown.

#include "JuceTestEnvironment.h"
#include "PanelViews.h"
#include "RecordingDialogs.h"
#include "TestDisplay.h"

#include "../KitKernel.h"

#include <ContentComp.h>
#include <DeviceFirmwareComponent.h>
#include <FlashSession.h>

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

} // namespace
