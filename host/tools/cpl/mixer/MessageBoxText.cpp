#include "MessageBoxText.h"

namespace mixer {

namespace {

// The framework's box: at most this share of the screen's width, less the icon's column and the
// gaps along the text's sides.
constexpr float kBoxShareOfScreen = 0.7f;
constexpr int kIconColumn = 80;
constexpr int kTextGaps = 4 * 10;
// What a line keeps free of the box's width: font measures round.
constexpr int kSlack = 8;

} // namespace

juce::String breakLinesToWidth (const juce::String& text, const juce::Font& font, int width)
{
    juce::StringArray lines;
    lines.addLines (text);
    juce::StringArray out;
    for (const auto& line : lines) {
        juce::String current;
        for (const auto& word : juce::StringArray::fromTokens (line, " ", {})) {
            const auto joined = current.isEmpty() ? word : current + " " + word;
            if (current.isNotEmpty() && font.getStringWidth (joined) > width) {
                out.add (current);
                current = word;
            } else {
                current = joined;
            }
        }
        out.add (current);
    }
    return out.joinIntoString ("\n");
}

juce::String fitMessageBoxText (const juce::String& text, juce::MessageBoxIconType icon)
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr)
        return text;
    const int box = int (float (display->userArea.getWidth()) * kBoxShareOfScreen);
    const int width = box - (icon == juce::MessageBoxIconType::NoIcon ? 0 : kIconColumn) - kTextGaps - kSlack;
    return breakLinesToWidth (text, juce::LookAndFeel::getDefaultLookAndFeel().getAlertWindowMessageFont(), width);
}

} // namespace mixer
