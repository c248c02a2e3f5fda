// The online host-controller look-up on an X server of the test's own (Xvfb): against a server
// that trickles its answer, the look-up runs behind the real modal progress window while the
// message thread keeps running, and the window's Cancel button ends it at once without a report.

#include "JuceTestEnvironment.h"
#include "RecordingDialogs.h"
#include "TestDisplay.h"

#include <BusOhciCheckComponent.h>
#include <OhciLookupThread.h>

#include <LoopbackHttpServer.h>
#include <SysfsFixture.h>

#include <IOKit/ZelkIOKitTesting.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using ohci_test::LoopbackHttpServer;
using testing_support::ChildProcess;

const std::unique_ptr<ChildProcess> display = cpl_test::startDisplay();

// Ticks on the message thread, noting the longest gap between two ticks; once the progress
// window has been up for a while, presses its Cancel button.
class Watcher : public juce::Timer {
public:
    void timerCallback() override
    {
        const auto now = std::chrono::steady_clock::now();
        if (ticks++ > 0)
            longestGap = std::max (longestGap, std::chrono::duration_cast<std::chrono::milliseconds> (now - last));
        last = now;
        auto* window = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        if (window == nullptr || window->getName() != OhciLookupThread::windowTitle || cancelled)
            return;
        if (++ticksShown == 25) // half a second into the download
            for (auto* child : window->getChildren())
                if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "Cancel")
                    button->triggerClick(), cancelled = true;
    }

    int ticks = 0, ticksShown = 0;
    bool cancelled = false;
    std::chrono::steady_clock::time_point last;
    std::chrono::milliseconds longestGap { 0 };
};

TEST (OhciLookupWindowTest, ATricklingServerLeavesTheWindowLiveAndCancelEndsTheLookUp)
{
    ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
    fwi::ohci1394_devices::set_messages (false);
    fwi::ohci1394_devices::set_transfer_limits (1000, 15000, 1 << 20); // the program's own limits
    ohci_test::SysfsFixture sysfs;
    sysfs.add ({ "0000:03:00.0", "0x0c0010", "0x104c", "0x8023", "0x02", "0x1043", "0x81fe" });
    ZelkIORegistrySetSysfsRoot (sysfs.root().c_str());
    LoopbackHttpServer server (LoopbackHttpServer::Behaviour::Slow, std::string (400, ' ') + "<ohci1394devices/>");
    auto folder = juce::File::createTempFile ("ohci-window");
    folder.createDirectory();
    folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES><VALUE name=\"ohciDatabaseURL\" val=\"" + juce::String (server.url())
                                                      + "\"/></PROPERTIES>");
    {
        cpl_test::ScopedDefaults defaults (folder);
        cpl_test::RecordingDialogs dialogs;
        BusOhciCheckComponent page;
        juce::Desktop::getInstance(); // the display connection is open from here on
        cpl_test::tolerateMissingWindowManager();
        page.getOnlineSwitch().setToggleState (true, juce::dontSendNotification);

        Watcher watcher;
        watcher.startTimer (20);
        const auto start = std::chrono::steady_clock::now();
        page.scan();
        const auto took = std::chrono::steady_clock::now() - start;
        watcher.stopTimer();

        EXPECT_TRUE (watcher.cancelled) << "the progress window was shown";
        EXPECT_LT (took, 5s) << "Cancel ends the look-up at once, not when the transfer gives up";
        EXPECT_LT (watcher.longestGap, 500ms) << "the message thread ran throughout";
        EXPECT_TRUE (dialogs.reports.isEmpty()) << "a cancelled look-up shows no report";
        EXPECT_EQ (server.requests(), 1);
    }
    ZelkIORegistrySetSysfsRoot (nullptr);
    folder.deleteRecursively();
}

} // namespace
