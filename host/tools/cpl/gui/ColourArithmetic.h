#pragma once
// The colour arithmetic of the control panel's colour scheme. The scheme's shades are defined by
// the hue-saturation-brightness conversion the panel has always used: the hue's sextant is nudged
// up by 0.00001 before it is split, and a grey level is the brightness 255-fold truncated. The
// framework's own conversion rounds differently and gives other shades, so the scheme uses these.

#include <juce_graphics/juce_graphics.h>

namespace ColourArithmetic {

// The opaque colour of hue h (0 to 1, wraps), saturation s and brightness v (each limited to 0 to 1).
juce::Colour fromHSB (float h, float s, float v);

juce::Colour withHue (juce::Colour colour, float h);
juce::Colour withSaturation (juce::Colour colour, float s);
juce::Colour withBrightness (juce::Colour colour, float v);

// The grey of brightness `level`: 0 at or below 0, 255 at or above 1, else level * 255 truncated.
juce::Colour greyLevel (float level);

// Opaque black when the colour's perceived brightness is at least 0.5, else opaque white.
juce::Colour contrasting (juce::Colour colour);

// Each component multiplied by 1 / (1 + amount), truncated.
juce::Colour darker (juce::Colour colour, float amount);
// Each component c moved to 255 - (255 - c) / (1 + amount), truncated.
juce::Colour brighter (juce::Colour colour, float amount);

} // namespace ColourArithmetic
