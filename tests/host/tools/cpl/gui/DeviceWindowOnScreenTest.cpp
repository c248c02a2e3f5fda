// The device window on an X server of the test's own (Xvfb), driven with real input (xdotool):
// a nickname typed and left without Return is applied, an emptied one shows the old name again;
// on a mixer page at the main window's size, the output strip is reached by scrolling and its
// mute works. A screenshot of the scrolled page is saved in the build folder for review.

#include "JuceTestEnvironment.h"
#include "PanelViews.h"
#include "PointerDrag.h"
#include "TestDisplay.h"

#include "../KitKernel.h"

#include <ContentComp.h>
#include <MixerPageView.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::run_program;

const std::unique_ptr<ChildProcess> display = cpl_test::startDisplay();

class DeviceWindowOnScreenTest : public ::testing::Test {
public:
    // One kernel host for the program (the user side's FireWire link does not find one started
    // again in the same process); it stops after the suite, before the program's statics go.
    static void SetUpTestSuite()
    {
        if (! sharedKernel)
            sharedKernel = kit_test::KitKernel::start (startError);
    }
    static void TearDownTestSuite() { sharedKernel.reset(); }

protected:
    void SetUp() override
    {
        ASSERT_TRUE (display && display->started() && std::getenv ("DISPLAY") != nullptr);
        ASSERT_TRUE (sharedKernel) << startError;
        kernel = sharedKernel.get();
        mixer = kernel->plug (kit_test::mixer_kind::zelk_i);
        defaults = std::make_unique<cpl_test::ScopedDefaults>();
        juce::Desktop::getInstance(); // the display connection is open from here on
        cpl_test::tolerateMissingWindowManager();
        content = new ContentComp ({ [] (const juce::String&) {}, [] {} });
        // The main window's content size.
        content->setSize (698, 612);
        window = std::make_unique<juce::DocumentWindow> ("Device window test", juce::Colours::grey, 0);
        window->setContentOwned (content, true);
        window->setTopLeftPosition (20, 20);
        window->setVisible (true);
        ASSERT_TRUE (cpl_test::panelShows (*content, 1));
        ASSERT_TRUE (cpl_test::pumpUntil ([&] { return window->isOnDesktop() && content->isShowing(); }));
    }

    void TearDown() override
    {
        window.reset();
        defaults.reset();
        if (kernel && mixer != 0)
            kernel->unplug (mixer);
        cpl_test::pumpFor (20ms);
    }

    // Runs xdotool with `words` while the message loop keeps running.
    void xdotool (std::vector<std::string> words)
    {
        words.insert (words.begin(), "/usr/bin/xdotool");
        auto result = run_program (words, 20s);
        EXPECT_EQ (result.status, 0) << result.err;
        cpl_test::pumpFor (100ms);
    }
    void click (juce::Point<int> at) { xdotool ({ "mousemove", "--sync", std::to_string (at.x), std::to_string (at.y), "click", "1" }); }
    void click (juce::Component& c) { click (c.getScreenBounds().getCentre()); }

    static inline std::unique_ptr<kit_test::KitKernel> sharedKernel;
    static inline std::string startError;
    kit_test::KitKernel* kernel = nullptr;
    uint64_t mixer = 0;
    std::unique_ptr<cpl_test::ScopedDefaults> defaults;
    ContentComp* content = nullptr;
    std::unique_ptr<juce::DocumentWindow> window;
};

TEST_F (DeviceWindowOnScreenTest, ANicknameTypedAndLeftIsAppliedAndAnEmptiedOneShowsTheOldAgain)
{
    auto& page = cpl_test::generalPage (*content);
    auto& field = page.getNicknameField();
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return field.getText() != "(unknown)" && page.isEnabled(); }));

    // Type a name, then leave the field for another control, without Return.
    click (field);
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return field.isBeingEdited(); }));
    xdotool ({ "key", "ctrl+a" });
    xdotool ({ "type", "--delay", "20", "Studio B" });
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return field.getCurrentTextEditor() != nullptr && field.getCurrentTextEditor()->getText() == "Studio B"; }));
    click (page.getScreenBounds().getTopLeft() + juce::Point<int> (270, 49)); // the description box
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->mixer_nickname (mixer) == "Studio B"; })) << kernel->mixer_nickname (mixer);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return ! field.isBeingEdited() && field.getText() == "Studio B"; })) << field.getText();

    // Emptied and left: the name stays, in the field too.
    click (field);
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return field.isBeingEdited(); }));
    xdotool ({ "key", "ctrl+a", "BackSpace" });
    click (page.getScreenBounds().getTopLeft() + juce::Point<int> (270, 49));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return ! field.isBeingEdited(); }));
    EXPECT_EQ (field.getText(), "Studio B");
    cpl_test::pumpFor (200ms);
    EXPECT_EQ (kernel->mixer_nickname (mixer), "Studio B");
}

TEST_F (DeviceWindowOnScreenTest, TheOutputStripOfAMixerPageIsReachedByScrolling)
{
    auto& deviceWindow = *content->getDeviceWindow();
    auto& tabs = deviceWindow.getTabs();
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return deviceWindow.getMixerPages().size() == 2; }));
    auto* button = tabs.getTabbedButtonBar().getTabButton (tabs.fixedTabCount + 1); // "Main"
    ASSERT_NE (button, nullptr);
    click (*button);
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return tabs.getCurrentTabIndex() == tabs.fixedTabCount + 1; }));
    auto* view = dynamic_cast<MixerPageView*> (tabs.getCurrentContentComponent());
    ASSERT_NE (view, nullptr);
    auto& page = view->getPage();
    auto& mute = page.getMaster().getMuteButton();
    EXPECT_FALSE (view->getViewArea().contains (page.getMaster().getBounds())) << "out of sight at first";

    // Drag the horizontal scroll bar's thumb to the right end: the output strip comes into view.
    auto drag = [&] (juce::Point<int> from, juce::Point<int> to) { xdotool (cpl_test::dragWords (from.x, from.y, to.x, to.y)); };
    auto& across = view->getHorizontalScrollBar();
    ASSERT_TRUE (across.isVisible());
    const auto a = across.getScreenBounds();
    drag ({ a.getX() + 20, a.getCentreY() }, { a.getRight() + 40, a.getCentreY() });
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return view->getViewArea().contains (page.getMaster().getBounds()); })) << view->getViewArea().toString();

    // Its mute, clicked: Main's two output rows fall silent.
    click (mute);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return mute.getToggleState(); }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] {
        return kernel->eap_row (mixer, 2) == std::vector<uint32_t> (18, 0) && kernel->eap_row (mixer, 3) == std::vector<uint32_t> (18, 0);
    }));

    // The vertical one down: the direct-out switch and the labels' row come into view.
    auto& down = view->getVerticalScrollBar();
    ASSERT_TRUE (down.isVisible());
    const auto d = down.getScreenBounds();
    drag ({ d.getCentreX(), d.getY() + 20 }, { d.getCentreX(), d.getBottom() + 40 });
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return view->getViewArea().contains (page.getDirectOutButton().getBounds()); }))
        << view->getViewArea().toString();
    EXPECT_EQ (view->getViewArea().getBottom(), page.getHeight());

    cpl_test::pumpFor (300ms);
    const auto shot = window->createComponentSnapshot (window->getLocalBounds());
    auto file = juce::File (ZELK_SCREENSHOT_DIR).getChildFile ("device-window-mixer-scrolled.png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (shot, out));
}

} // namespace
