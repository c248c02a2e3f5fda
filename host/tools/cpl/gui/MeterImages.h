#pragma once
// The two 20 x 300 pictures the level meters draw from, made once on first use: the lit picture
// (red at the top, yellow near row 80, green at the bottom) and the unlit one (grey 73, 73, 73).

#include <juce_graphics/juce_graphics.h>

namespace MeterImages {

juce::Image lit();
juce::Image unlit();

} // namespace MeterImages
