#include "WindowPlacement.h"

#include <charconv>
#include <limits>
#include <optional>

namespace WindowPlacement {

namespace {

// The whole of `token` as an int: none for anything else, or for a number an int cannot hold.
std::optional<int> intIn (const juce::String& token)
{
    const std::string text = token.toStdString();
    int value = 0;
    const auto [end, error] = std::from_chars (text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Whether `start` + `length` is an int.
bool endFits (int start, int length)
{
    const auto end = (long long) start + (long long) length;
    return end >= std::numeric_limits<int>::min() && end <= std::numeric_limits<int>::max();
}

} // namespace

juce::Rectangle<int> boundsIn (const juce::String& state)
{
    juce::StringArray tokens;
    tokens.addTokens (state, false);
    tokens.removeEmptyStrings();
    const int first = tokens[0].startsWithIgnoreCase ("fs") ? 1 : 0;
    if (tokens.size() < first + 4)
        return {};
    int numbers[4] = {};
    for (int i = 0; i < 4; ++i) {
        const auto number = intIn (tokens[first + i]);
        if (! number)
            return {};
        numbers[i] = *number;
    }
    const auto [x, y, w, h] = numbers;
    if (w <= 0 || h <= 0 || ! endFits (x, w) || ! endFits (y, h))
        return {};
    return { x, y, w, h };
}

juce::Rectangle<int> placedOn (juce::Rectangle<int> area, juce::Point<int> size)
{
    const juce::Rectangle<int> window (size.x, size.y);
    if (size.x > area.getWidth() || size.y > area.getHeight())
        return window.withPosition (area.getPosition());
    return window.withCentre (area.getCentre());
}

void centre (juce::Component& window, juce::Point<int> size)
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    if (display == nullptr) {
        window.centreWithSize (size.x, size.y);
        return;
    }
    window.setBounds (placedOn (display->userArea, size));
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
