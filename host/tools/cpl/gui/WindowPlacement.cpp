#include "WindowPlacement.h"

namespace WindowPlacement {

juce::Rectangle<int> boundsIn (const juce::String& state)
{
    juce::StringArray tokens;
    tokens.addTokens (state, false);
    tokens.removeEmptyStrings();
    const int first = tokens[0].startsWithIgnoreCase ("fs") ? 1 : 0;
    if (tokens.size() < first + 4)
        return {};
    for (int i = first; i < first + 4; ++i)
        if (! tokens[i].containsOnly ("-0123456789"))
            return {};
    return { tokens[first].getIntValue(), tokens[first + 1].getIntValue(), tokens[first + 2].getIntValue(),
             tokens[first + 3].getIntValue() };
}

bool restore (juce::ResizableWindow& window, const juce::String& state)
{
    const auto bounds = boundsIn (state);
    if (bounds.isEmpty())
        return false;
    if (! juce::Desktop::getInstance().getDisplays().getRectangleList (true).containsRectangle (bounds))
        return false;
    return window.restoreWindowStateFromString (state);
}

} // namespace WindowPlacement
