#include "WindowPlacement.h"

#include "DisplayServerPlace.h"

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

// The tokens of a window state ("[fs] x y w h ...") and the place of its x among them.
juce::StringArray tokensOf (const juce::String& state, int& first)
{
    juce::StringArray tokens;
    tokens.addTokens (state, false);
    tokens.removeEmptyStrings();
    first = tokens[0].startsWithIgnoreCase ("fs") ? 1 : 0;
    return tokens;
}

// `state` naming `bounds` in place of its own (its other words kept); `state` names bounds.
juce::String withBounds (const juce::String& state, juce::Rectangle<int> bounds)
{
    int first = 0;
    auto tokens = tokensOf (state, first);
    const int numbers[] = { bounds.getX(), bounds.getY(), bounds.getWidth(), bounds.getHeight() };
    for (int i = 0; i < 4; ++i)
        tokens.set (first + i, juce::String (numbers[i]));
    return tokens.joinIntoString (" ");
}

} // namespace

juce::Rectangle<int> boundsIn (const juce::String& state)
{
    int first = 0;
    const auto tokens = tokensOf (state, first);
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
    const auto stored = boundsIn (state);
    if (stored.isEmpty())
        return false;
    // The place only: the size stored beside it is not the window's to take.
    const auto bounds = stored.withSize (window.getWidth(), window.getHeight());
    if (bounds.isEmpty() || ! endFits (bounds.getX(), bounds.getWidth()) || ! endFits (bounds.getY(), bounds.getHeight()))
        return false;
    if (! juce::Desktop::getInstance().getDisplays().getRectangleList (true).containsRectangle (bounds))
        return false;
    return window.restoreWindowStateFromString (withBounds (state, bounds));
}

juce::String stateNow (juce::ResizableWindow& window)
{
    const auto state = window.getWindowStateAsString();
    if (window.isFullScreen())
        return state;
    const auto known = boundsIn (state);
    const auto place = DisplayServerPlace::of (window);
    if (known.isEmpty() || ! place)
        return state;
    return withBounds (state, known.withPosition (*place));
}

} // namespace WindowPlacement
