// The main window's place as a stop stores it, on an X server of the test's own (Xvfb): the place
// the X server has the window at, also when the window moved just before the stop and the program
// has not read the move's event yet. The test process is the message thread: while it does not
// run the message loop, the event stays unread, which forces that order (the stop between the
// move and its event) without timing.

#include "JuceTestEnvironment.h"
#include "TestDisplay.h"

#include <MainCplWindow.h>
#include <WindowPlacement.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

const std::unique_ptr<ChildProcess> display = cpl_test::startDisplay();

TEST (MainWindowPlaceTest, AStopStoresThePlaceTheServerHas)
{
    ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
    juce::Desktop::getInstance(); // the display connection is open from here on
    cpl_test::tolerateMissingWindowManager();
    // As the program sets up its main window.
    juce::DocumentWindow window ("Zelk-i Control", juce::Colours::grey, juce::DocumentWindow::allButtons, true);
    window.setResizable (false, false);
    WindowPlacement::centre (window, { 700, 640 });
    window.setVisible (true);
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return window.isShowing() && window.getPeer() != nullptr; }));
    const auto id = std::to_string ((juce::pointer_sized_uint) window.getPeer()->getNativeHandle());

    struct Case {
        const char* name;
        juce::Point<int> to;
        // The message loop runs between the move and the stop.
        bool eventRead;
    };
    const Case cases[] = {
        { "moved, its event not read yet", { 40, 30 }, false },
        { "moved again, its event not read yet", { 90, 20 }, false },
        { "moved, its event read", { 150, 70 }, true },
        { "moved back, its event not read yet", { 40, 30 }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE (c.name);
        const auto moved = run_program ({ "/usr/bin/xdotool", "windowmove", "--sync", id, std::to_string (c.to.x), std::to_string (c.to.y) }, 20s);
        ASSERT_EQ (moved.status, 0) << moved.err;
        if (c.eventRead)
            EXPECT_TRUE (cpl_test::pumpUntil ([&] { return window.getPosition() == c.to; }));
        else
            ASSERT_NE (window.getPosition(), c.to) << "the move's event was read before the stop";
        // What the program stores at a stop.
        EXPECT_EQ (MainCplWindow::storedWindowState (WindowPlacement::stateNow (window)),
                   juce::String (c.to.x) + " " + juce::String (c.to.y) + " 700 640");
    }
}

} // namespace
