#pragma once
// The text of a framework message box, with its lines broken where the box can show them.
//
// The framework lays a box's text out for up to 70 % of the screen's width, then makes the box no
// wider than that and draws the text beside the icon, so a line as wide as the layout runs past
// the box's edge and is cut. Breaking the long lines at spaces beforehand keeps every word in view;
// the words and the breaks the text already has stay as they are.
//
// Threads: the message thread (fonts are measured).

#include <juce_gui_basics/juce_gui_basics.h>

namespace mixer {

// `text` with each line longer than `width` pixels in `font` broken at its spaces (a word wider
// than that stays whole on its own line).
juce::String breakLinesToWidth (const juce::String& text, const juce::Font& font, int width);

// `text` broken for a box with `icon` on the primary display, in the default look and feel's
// message font.
juce::String fitMessageBoxText (const juce::String& text, juce::MessageBoxIconType icon);

} // namespace mixer
