// The look-and-feel's drawing rules that can be checked without a display: title-bar button
// placement and colours, glass button alpha, the title bar's fill, tab shapes and slider thumbs,
// and the window state stored at shutdown.

#include "JuceTestEnvironment.h"

#include <DeviceWindow.h>
#include <GlassWindowButton.h>
#include <KRELLookAndFeel.h>
#include <MainCplWindow.h>

#include <gtest/gtest.h>

namespace {

// Every test here gets a holder with the built-in values only, since the folder argument is empty,
// and the shared look-and-feel computed from it.
class LookAndFeelTest : public ::testing::Test {
protected:
    // Declared before lnf, so it is constructed first: the holder is installed and the
    // look-and-feel's colours are refreshed from it before any test uses lnf.
    cpl_test::ScopedDefaults defaults;
    KRELLookAndFeel& lnf = *KRELLookAndFeel::getInstance();
};

// A plain TEST and not the fixture, because it needs a holder of its own that reads a defaults
// file from a temporary folder.
TEST (TabLabels, FitInsideTheirTabsInAFullDeviceWindow)
{
    // The device window of the 700 x 640 main window, with every fixed page and two mixer pages.
    auto folder = juce::File::createTempFile ("tabs");
    folder.createDirectory();
    // Turns on the three optional tabs; with the two pages added below, the window is expected to
    // hold six tabs.
    folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES><VALUE name=\"showSimpleTab\" val=\"1\"/>"
                                                      "<VALUE name=\"showAdvancedTab\" val=\"1\"/><VALUE name=\"showTestTab\" val=\"1\"/></PROPERTIES>");
    {
        // Scoped so that the holder is uninstalled and ZELK_CPL_RESOURCES is restored before the
        // folder is deleted.
        cpl_test::ScopedDefaults defaults (folder);
        DeviceWindow window;
        window.setSize (678, 472);
        auto& tabs = window.getTabs();
        for (const char* name : { "Phones", "Main" })
            tabs.addTab (name, juce::Colours::grey, new juce::Component(), true);
        ASSERT_EQ (tabs.getNumTabs(), 6);
        auto& bar = tabs.getTabbedButtonBar();
        for (int i = 0; i < tabs.getNumTabs(); ++i) {
            auto* button = bar.getTabButton (i);
            ASSERT_NE (button, nullptr);
            EXPECT_TRUE (button->isVisible()) << tabs.getTabNames()[i];
            auto text = KRELLookAndFeel::layOutTabText (*button);
            const auto box = text.getBoundingBox (0, -1, true);
            // Clear of the shape's outline (6 in from the active area's left, 2 pixels wide), on
            // one line.
            const auto area = button->getActiveArea().toFloat();
            // The outline is 2 wide and centred 6 in from the active area's left, so it reaches 7;
            // text starting at 7 or more clears it.
            EXPECT_GE (box.getX(), area.getX() + 7.0f) << tabs.getTabNames()[i];
            EXPECT_LE (box.getRight(), area.getRight() - 1.0f) << tabs.getTabNames()[i];
            // The first and last glyphs share a baseline, so the label did not wrap onto a second
            // line.
            EXPECT_EQ (text.getGlyph (0).getBaselineY(), text.getGlyph (text.getNumGlyphs() - 1).getBaselineY()) << tabs.getTabNames()[i];
            // One glyph per character of the name shows the label was not shortened to fit.
            EXPECT_EQ (text.getNumGlyphs(), tabs.getTabNames()[i].length()) << "nothing left out";
        }
    }
    folder.deleteRecursively();
}

TEST_F (LookAndFeelTest, TitleBarButtonsArePlacedFromTheBarHeight)
{
    std::unique_ptr<juce::Button> close (lnf.createDocumentWindowButton (juce::DocumentWindow::closeButton));
    std::unique_ptr<juce::Button> minimise (lnf.createDocumentWindowButton (juce::DocumentWindow::minimiseButton));
    std::unique_ptr<juce::Button> maximise (lnf.createDocumentWindowButton (juce::DocumentWindow::maximiseButton));
    // 99 is none of the window's button kinds, so no button is made for it.
    EXPECT_EQ (lnf.createDocumentWindowButton (99), nullptr);
    EXPECT_EQ (close->getName(), "close");
    EXPECT_EQ (minimise->getName(), "minimise");
    EXPECT_EQ (maximise->getName(), "maximise");

    juce::DocumentWindow window ("w", juce::Colours::black, 0, false);
    // On the left: close, minimise, maximise, each 20 wide for a 26-pixel bar.
    lnf.positionDocumentWindowButtons (window, 10, 3, 300, 26, minimise.get(), maximise.get(), close.get(), true);
    // Starting at x = 10, the first button sits 4 further in at 14, and each next one follows 20
    // on with no gap; each is as tall as the 26-pixel bar.
    EXPECT_EQ (close->getBounds(), juce::Rectangle<int> (14, 3, 20, 26));
    EXPECT_EQ (minimise->getBounds(), juce::Rectangle<int> (34, 3, 20, 26));
    EXPECT_EQ (maximise->getBounds(), juce::Rectangle<int> (54, 3, 20, 26));
    // On the right: close at the far end, then maximise, then minimise.
    lnf.positionDocumentWindowButtons (window, 10, 3, 300, 26, minimise.get(), maximise.get(), close.get(), false);
    // Close ends 5 short of the bar's right edge: 10 + 300 − 20 − 5 = 285. Maximise leaves a
    // 5-pixel gap before close (285 − 25 = 260), and minimise touches maximise (240).
    EXPECT_EQ (close->getX(), 10 + 300 - 20 - 5);
    EXPECT_EQ (maximise->getX(), close->getX() - 25);
    EXPECT_EQ (minimise->getX(), maximise->getX() - 20);
    // A missing button is skipped without moving on.
    lnf.positionDocumentWindowButtons (window, 0, 0, 300, 26, minimise.get(), nullptr, close.get(), false);
    // With maximise null, minimise takes maximise's slot, 25 left of close (275 − 25 = 250 here,
    // with x = 0).
    EXPECT_EQ (minimise->getX(), close->getX() - 25);
}

TEST_F (LookAndFeelTest, GlassButtonAlpha)
{
    EXPECT_FLOAT_EQ (GlassWindowButton::alphaFor (true, true, true), 1.0f);
    EXPECT_FLOAT_EQ (GlassWindowButton::alphaFor (true, false, true), 0.8f);
    EXPECT_FLOAT_EQ (GlassWindowButton::alphaFor (false, false, true), 0.55f);
    EXPECT_FLOAT_EQ (GlassWindowButton::alphaFor (true, false, false), 0.4f);
}

TEST_F (LookAndFeelTest, MainWindowTitleBarHasTheFirstBlendColour)
{
    // Only the main window's title gets the fixed colour; an expected value of 0 stands for "use
    // the look-and-feel's PopupTitleBar colour".
    for (auto [name, expected] : { std::pair<const char*, juce::uint32> { "Zelk-i Control", 0xFFFFFF99 },
                                   std::pair<const char*, juce::uint32> { "Event Log window", 0 } }) {
        juce::DocumentWindow window (name, juce::Colours::black, 0, false);
        window.setLookAndFeel (&lnf);
        // Cleared to transparent, so the sampled pixel holds only what the title-bar drawing put
        // there.
        juce::Image image (juce::Image::ARGB, 200, 26, true);
        juce::Graphics g (image);
        lnf.drawDocumentWindowTitleBar (window, g, 200, 26, 6, 188, nullptr, false);
        const auto corner = image.getPixelAt (2, 2);
        const auto want = expected != 0 ? juce::Colour (expected) : lnf.findColour (KRELLookAndFeel::PopupTitleBar);
        EXPECT_EQ (corner, want) << name;
        // The look-and-feel is detached before the window goes out of scope.
        window.setLookAndFeel (nullptr);
    }
}

TEST_F (LookAndFeelTest, TabsHaveAShapeOnlyAtTheTop)
{
    // Only tabs along the top get an outline shape; side tabs get an empty path. The overlap is 0
    // in every orientation.
    for (auto [orientation, empty] : { std::pair { juce::TabbedButtonBar::TabsAtTop, false }, std::pair { juce::TabbedButtonBar::TabsAtLeft, true },
                                       std::pair { juce::TabbedButtonBar::TabsAtRight, true } }) {
        juce::TabbedButtonBar bar (orientation);
        bar.setLookAndFeel (&lnf);
        bar.setBounds (0, 0, 400, 35);
        bar.addTab ("Bus", juce::Colours::grey, -1);
        auto* button = bar.getTabButton (0);
        juce::Path shape;
        lnf.createTabButtonShape (*button, shape, false, false);
        EXPECT_EQ (shape.isEmpty(), empty);
        EXPECT_EQ (lnf.getTabButtonOverlap (35), 0);
        bar.setLookAndFeel (nullptr);
    }
}

TEST_F (LookAndFeelTest, SliderThumbRadius)
{
    juce::Slider slider;
    slider.setSize (200, 10);
    // The radius follows the slider's height but is not half of it: 10 high gives 5, yet 24 high
    // gives 7.
    EXPECT_EQ (lnf.getSliderThumbRadius (slider), 5);
    slider.setSize (200, 24);
    EXPECT_EQ (lnf.getSliderThumbRadius (slider), 7);
}

TEST (WindowStateTest, StoredWithTheFixedSize)
{
    struct Case {
        const char* state;
        const char* stored;
    };
    // The position is kept and the size is always replaced by 700 × 640. A leading "fs" stays,
    // text that is not four numbers gets the size appended, and anything after the size is
    // dropped. An empty state gives a leading space.
    for (const auto& c : { Case { "120 80 640 480", "120 80 700 640" }, Case { "fs 0 0 1440 900", "fs 0 0 700 640" },
                           Case { "abc", "abc 700 640" }, Case { "120 80 700 640 frame 26 1 1 1", "120 80 700 640" },
                           Case { "", " 700 640" } })
        EXPECT_EQ (MainCplWindow::storedWindowState (c.state), c.stored) << c.state;
}

} // namespace
