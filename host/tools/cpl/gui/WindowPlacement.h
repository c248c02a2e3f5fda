#pragma once
// WindowPlacement: a window put back where the user left it, as desktop programs do it: only
// where it then lies whole on the screens in use (their user areas). A place saved on a larger
// screen, or on one no longer attached, leaves the window where it is (centred by its owner).
//
// Threads: message thread (it asks the desktop for its displays).

#include <juce_gui_basics/juce_gui_basics.h>

namespace WindowPlacement {

// The bounds a window state names ("[fs] x y w h ..." as the framework writes it); empty when it
// names none.
juce::Rectangle<int> boundsIn (const juce::String& state);

// Restores `state` on `window` when the window then lies whole on the displays' user areas;
// false, with the window left as it is, otherwise.
bool restore (juce::ResizableWindow& window, const juce::String& state);

} // namespace WindowPlacement
