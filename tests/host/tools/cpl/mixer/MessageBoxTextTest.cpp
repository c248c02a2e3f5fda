#include "MessageBoxText.h"

#include "../gui/JuceTestEnvironment.h"

#include <gtest/gtest.h>

namespace {

// Each line of a broken text fits the width, and the words and the breaks the text had are kept.
TEST (MessageBoxText, LongLinesAreBrokenAtSpacesToFitAndNothingElseChanges)
{
    const juce::Font font (15.0f);
    const struct {
        const char* what;
        juce::String text;
        int width;
    } cases[] = {
        { "a long line among short ones",
          "An error occurred...\n\nIn order to save and restore its settings, ZelkFireWire needs to be able to write to the "
          "following file:\n\n/tmp/a/Preferences/ZelkFireWire/ZelkFireWire.eap.settings\n\nDefaults will be used.",
          300 },
        { "lines that fit already", "No devices found.\n\nConnect device(s).", 300 },
        { "a word wider than the width", "short /a/path/wider/than/the/box/can/show/in/one/line/at/all end", 60 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE (c.what);
        const auto broken = mixer::breakLinesToWidth (c.text, font, c.width);
        juce::StringArray lines;
        lines.addLines (broken);
        for (const auto& line : lines) {
            if (line.containsChar (' ')) {
                EXPECT_LE (font.getStringWidth (line), c.width) << line;
            }
        }
        // The same words in the same order, and every break of the text still a break.
        EXPECT_EQ (broken.replaceCharacter ('\n', ' '), c.text.replaceCharacter ('\n', ' '));
        juce::StringArray before;
        before.addLines (c.text);
        EXPECT_GE (lines.size(), before.size());
        if (c.text == juce::String ("No devices found.\n\nConnect device(s).")) {
            EXPECT_EQ (broken, c.text);
        }
    }
}

} // namespace
