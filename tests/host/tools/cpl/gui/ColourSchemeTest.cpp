// The colour scheme to the value: the three modes, the framework colours mapped from it, the
// title bar's fixed colour, and the dump written to the event log.

#include "JuceTestEnvironment.h"

#include <ColourArithmetic.h>
#include <EventLog.h>
#include <KRELLookAndFeel.h>

#include <gtest/gtest.h>

namespace {

// Drops the alpha byte with the 0xFFFFFF mask and pads the hex to six upper-case digits, so
// 0xFF000033 gives "33" and then "000033", and every expectation below compares colour only.
juce::String rgb (juce::Colour colour) { return juce::String::toHexString ((int) (colour.getARGB() & 0xFFFFFF)).paddedLeft ('0', 6).toUpperCase(); }

// Each test gets a new temporary folder holding its own cpl.defs, and the look-and-feel singleton
// is read afresh after scheme() builds the defaults over that folder.
class ColourSchemeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // createTempFile only picks an unused name in the temporary directory; createDirectory
        // then makes that name a folder.
        folder = juce::File::createTempFile ("colours");
        folder.createDirectory();
    }
    // Removes the folder with the cpl.defs file written into it.
    void TearDown() override { folder.deleteRecursively(); }

    // The scheme computed from these VALUE lines over the built-ins.
    void scheme (const juce::String& values)
    {
        // An empty `values` writes a bare PROPERTIES element, which is how the first test gets the
        // built-in scheme.
        folder.getChildFile ("cpl.defs").replaceWithText ("<PROPERTIES>" + values + "</PROPERTIES>");
        // The file is complete before the new ScopedDefaults is built, and assigning the pointer
        // destroys any earlier one.
        defaults = std::make_unique<cpl_test::ScopedDefaults> (folder);
    }
    // Reads through the shared KRELLookAndFeel instance and goes through rgb, so alpha never
    // enters the comparison.
    juce::String colour (int id) { return rgb (KRELLookAndFeel::getInstance()->findColour (id)); }

    juce::File folder;
    std::unique_ptr<cpl_test::ScopedDefaults> defaults;
};

TEST_F (ColourSchemeTest, GeneratedShadesOfTheBuiltInBaseColour)
{
    scheme ("");
    using L = KRELLookAndFeel;
    // Hue 50, saturation 30 / 255, value 75 / 255.
    EXPECT_EQ (colour (L::TitleBarButton), "4B4A42");
    EXPECT_EQ (colour (L::ToolTipText), "4B4A42");
    EXPECT_EQ (colour (L::TitleBar), "FFFF99") << "always the first blend colour";
    // The panel's own arithmetic: the framework's rounding would give CBC6A7 and FFF6C0.
    EXPECT_EQ (colour (L::TextButton), "CBC7A7");
    EXPECT_EQ (colour (L::ToolTipBackground), "FFF7C0");
    EXPECT_FALSE (KRELLookAndFeel::getInstance()->isGreyShades());
}

TEST_F (ColourSchemeTest, AHueOutOfRangeGivesGreys)
{
    scheme ("<VALUE name=\"BaseColourHue\" val=\"400\"/>");
    using L = KRELLookAndFeel;
    EXPECT_TRUE (KRELLookAndFeel::getInstance()->isGreyShades());
    EXPECT_EQ (colour (L::TitleBarButton), "4B4B4B");
    // +3 steps of 0.05 brightness, truncated: 75/255 + 0.15 -> 0.4441 * 255 = 113.25.
    EXPECT_EQ (colour (L::WindowBackground), "717171");
    // then -4 (62 / 255) and +2 (87.5, truncated, where rounding would give 58).
    EXPECT_EQ (colour (L::GlobalAreaBackground), "3E3E3E");
    EXPECT_EQ (colour (L::GlobalTabArea), "575757");
}

TEST_F (ColourSchemeTest, BlendedBetweenTwoColours)
{
    scheme ("<VALUE name=\"UseBlendedColours\" val=\"1\"/>");
    using L = KRELLookAndFeel;
    // d = (FF - 00, FF - 00, 99 - 33) / 19 = (13, 13, 5).
    EXPECT_EQ (colour (L::GlobalAreaBackground), "000033");
    // Step 3 of the blend: 3 * (13, 13, 5) added to 000033 gives (39, 39, 66), which is 272742.
    EXPECT_EQ (colour (L::WindowBackground), "272742");
    // Step 19: 19 * (13, 13, 5) added to 000033 gives (247, 247, 146), which is F7F792. The step
    // is truncated, so the last step falls short of FFFF99.
    EXPECT_EQ (colour (L::ToolTipBackground), "F7F792");
    EXPECT_EQ (colour (L::DeviceBackground), "F7F792");
    EXPECT_EQ (colour (L::TitleBar), "FFFF99");
}

TEST_F (ColourSchemeTest, ExplicitColoursWithBuiltInsForMissingKeys)
{
    scheme ("<VALUE name=\"UseGeneratedColourShades\" val=\"0\"/><VALUE name=\"TextButton\" val=\"#12-34-56\"/>"
            "<VALUE name=\"ToolTipText\" val=\"none\"/>");
    using L = KRELLookAndFeel;
    EXPECT_EQ (colour (L::TextButton), "123456") << "every hexadecimal digit counts";
    EXPECT_EQ (colour (L::ToolTipText), "00000E") << "the one hexadecimal digit of \"none\"";
    EXPECT_EQ (colour (L::DeviceBackground), "CECECE");
    EXPECT_EQ (colour (L::TitleBar), "FFFF99") << "the TitleBar key has no lasting effect";
    // Framework colours from the scheme.
    auto* lnf = KRELLookAndFeel::getInstance();
    EXPECT_EQ (rgb (lnf->findColour (juce::TextButton::buttonColourId)), "123456");
    // The expected value is computed with ColourArithmetic itself, so this checks the mapping
    // rather than the arithmetic.
    EXPECT_EQ (rgb (lnf->findColour (juce::ScrollBar::thumbColourId)), rgb (ColourArithmetic::brighter (juce::Colour (0xFF123456), 0.4f)));
    EXPECT_EQ (rgb (lnf->findColour (juce::ListBox::backgroundColourId)), "262626");
    EXPECT_EQ (rgb (lnf->findColour (juce::AlertWindow::textColourId)), "FFFFFF") << "contrasting with 404040";
    // 0x5A is 90, and 90 / 1.4 = 64.3 truncates to 64, which is 0x40.
    EXPECT_EQ (rgb (lnf->findColour (juce::PopupMenu::highlightedBackgroundColourId)), "404040") << "5A / 1.4 truncated";
}

TEST_F (ColourSchemeTest, BlendedWinsOverGenerated)
{
    scheme ("<VALUE name=\"UseBlendedColours\" val=\"1\"/><VALUE name=\"UseGeneratedColourShades\" val=\"1\"/>");
    // Both flags are set, yet the value equals the blended scheme's ToolTipBackground.
    EXPECT_EQ (colour (KRELLookAndFeel::ToolTipBackground), "F7F792");
}

TEST_F (ColourSchemeTest, DumpWritesEveryColourToTheEventLog)
{
    scheme ("<VALUE name=\"UseGeneratedColourShades\" val=\"0\"/>");
    EventLogComponent view (100);
    KRELLookAndFeel::getInstance()->dumpColours();
    // The entries reach the view only as the message loop runs, so the loop is pumped until there
    // are 33 of them: one header line and 32 VALUE lines.
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return view.getEntryCount() == 33; }));

    juce::StringArray entries;
    // Entries are separated by "\r", and removing empty tokens drops the one after the last
    // separator.
    entries.addTokens (view.getEntries(), "\r", "");
    entries.removeEmptyStrings();
    ASSERT_EQ (entries.size(), 33);
    // Each entry carries a prefix before " : ", so only its end is compared.
    EXPECT_TRUE (entries[0].endsWith (" : Dumping current color settings:"));
    EXPECT_TRUE (entries[1].endsWith (" : <VALUE name=\"TitleBar\" val=\"FFFF99\"/>"));
    EXPECT_TRUE (entries[14].endsWith (" : <VALUE name=\"DeviceTabButton\" val=\"404040\"/>"));
    EXPECT_TRUE (entries[15].endsWith (" : <VALUE name=\"DeviceAreaBackground\" val=\"0C0C0C\"/>")) << "written again";
    EXPECT_TRUE (entries[32].endsWith (" : <VALUE name=\"ProgressBarForeground\" val=\"8E8E8E\"/>"));
}

TEST (ColourArithmeticTest, GreyLevelsTruncateAndLimit)
{
    // Levels below 0 or above 1 are limited to black and white.
    EXPECT_EQ (ColourArithmetic::greyLevel (-0.1f), juce::Colour (0, 0, 0));
    EXPECT_EQ (ColourArithmetic::greyLevel (1.5f), juce::Colour (255, 255, 255));
    // 0.999 * 255 = 254.7 truncates to 254, where rounding would give 255.
    EXPECT_EQ (ColourArithmetic::greyLevel (0.999f), juce::Colour (254, 254, 254));
    EXPECT_EQ (ColourArithmetic::darker (juce::Colour (0xFF5A5A5A), 0.4f), juce::Colour (0xFF404040));
    EXPECT_EQ (ColourArithmetic::brighter (juce::Colour (0xFF000000), 1.0f), juce::Colour (0xFF7F7F7F));
    // The pale yellow first blend colour gets black as its contrasting colour.
    EXPECT_EQ (ColourArithmetic::contrasting (juce::Colour (0xFFFFFF99)), juce::Colours::black);
}

} // namespace
