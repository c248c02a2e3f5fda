#pragma once
// DisplayServerPlace: where the X server has a window of the program now. The program hears of a
// move from an event (sent by the window manager) that its message loop reads some time later; a
// place read between the two would be the one of before.
//
// Threads: message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace DisplayServerPlace {

// The top-left corner of `window` (a window on the desktop) as the X server has it, in the
// desktop's coordinates; none without a window on the server or an answer from it.
std::optional<juce::Point<int>> of (const juce::Component& window);

} // namespace DisplayServerPlace
