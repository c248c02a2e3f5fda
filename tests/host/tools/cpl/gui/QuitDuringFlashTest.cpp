// Closing the panel while a flash operation runs: the quit is held until the upload and the steps
// after it have finished, so the new image is whole; then the program quits. A process of its
// own: the quit ends the test process's message loop.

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

#include <cstring>

namespace {

using namespace std::chrono_literals;

const std::unique_ptr<testing_support::ChildProcess> display = cpl_test::startDisplay();

// Asks to quit (as the window's close button and the termination signal do) once the progress
// window shows.
class QuitRequester : public juce::Timer {
public:
    void timerCallback() override
    {
        auto* window = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        if (window == nullptr || window->getName() != "Firmware progress...")
            return;
        held = FlashSession::requestQuit();
        asked = true;
        stopTimer();
    }
    bool asked = false, held = false;
};

TEST (QuitDuringFlashTest, TheQuitWaitsForTheUploadAndItsImage)
{
    ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
    std::string error;
    auto kernel = kit_test::KitKernel::start (error);
    ASSERT_TRUE (kernel) << error;
    auto folder = juce::File::createTempFile ("quitflash");
    folder.createDirectory();
    folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES><VALUE name=\"showAdvancedTab\" val=\"1\"/></PROPERTIES>");
    {
        cpl_test::ScopedDefaults defaults (folder);
        cpl_test::RecordingDialogs dialogs;
        sim::MixerKnobs knobs;
        knobs.loader_command_delay_ms = 5;
        const auto guid = kernel->plug (kit_test::mixer_kind::zelk_i, knobs);
        {
            ContentComp content ({ [] (const juce::String&) {}, [] {} });
            content.setSize (698, 612);
            juce::Desktop::getInstance();
            cpl_test::tolerateMissingWindowManager();
            auto* page = cpl_test::findDevicePage<DeviceFirmwareComponent> (content);
            ASSERT_NE (page, nullptr);
            ASSERT_TRUE (cpl_test::pumpUntil ([&] { return ! page->getSectors().empty(); }));

            auto file = folder.getChildFile ("image.bin");
            file.replaceWithText (juce::String::repeatedString ("firmware", 8000)); // 64 KB
            page->getFileField().setCurrentFile (file, true, juce::sendNotificationSync);
            page->getSectorNameEditor().setText ("extra", false);

            QuitRequester requester;
            requester.startTimer (50);
            page->getButton ("uploadButton").triggerClick();
            ASSERT_TRUE (cpl_test::pumpUntil ([&] { return requester.asked && ! FlashSession::isRunning(); }, 30s));
            EXPECT_TRUE (requester.held);
            EXPECT_FALSE (FlashSession::isQuitHeld()); // carried out once the session ended

            juce::MemoryBlock expected;
            file.loadFileAsData (expected);
            std::vector<uint8_t> made;
            kernel->with_mixer (guid, [&] (sim::SornMixer& m) {
                if (auto* image = m.firmware_loader().flash().find ("extra"))
                    made = m.firmware_loader().flash().data (*image);
            });
            ASSERT_EQ (made.size(), expected.getSize());
            EXPECT_EQ (0, std::memcmp (made.data(), expected.getData(), made.size()));
            EXPECT_TRUE (dialogs.getMessages().isEmpty()) << dialogs.getMessages().joinIntoString ("|");
        }
        kernel->unplug (guid);
    }
    folder.deleteRecursively();
}

} // namespace
