#pragma once
// WindowPlacement: where a window goes, as desktop programs do it. A new window is centred on the
// main screen's user area, or, on a screen smaller than the window, put at that area's top-left
// corner, so that its title bar and the title bar's buttons are in reach. A window is put back
// where the user left it only where it then lies whole on the screens in use (their user areas):
// a place saved on a larger screen, or on one no longer attached, leaves it where it is.
//
// Threads: message thread (it asks the desktop for its displays).

#include <juce_gui_basics/juce_gui_basics.h>

namespace WindowPlacement {

// The bounds a window state names ("[fs] x y w h ..." as the framework writes it); empty when it
// names none: a number that is not an int, a size of 0 or less, or a right or bottom edge beyond
// what an int holds.
juce::Rectangle<int> boundsIn (const juce::String& state);

// A window of `size` on `area`: centred when it fits, else at the area's top-left corner.
juce::Rectangle<int> placedOn (juce::Rectangle<int> area, juce::Point<int> size);

// Sets `window` (a window on the desktop, or one about to be) to `size`, placed by placedOn on
// the main display's user area. Every window of the panel is centred this way.
void centre (juce::Component& window, juce::Point<int> size);

// Puts `window` at the place `state` names, keeping the window's own size (the size stored
// beside the place is not taken), when the window then lies whole on the displays' user areas;
// false, with the window left as it is, otherwise.
bool restore (juce::ResizableWindow& window, const juce::String& state);

// The state of `window` as the framework writes it, at the place the X server has the window now:
// a move whose event the program has not read yet (the window moved just before a stop) is in
// it. A full-screen window's state keeps the place it had before going full screen.
juce::String stateNow (juce::ResizableWindow& window);

} // namespace WindowPlacement
