/*
 * Implements the panel's own HSB-to-RGB conversion and the colour operations built on it. Each
 * with-function reads the other two components from the framework's HSB accessors and rebuilds the
 * colour through fromHSB, so its result is opaque whatever the input alpha. darker and brighter
 * scale the channels directly and keep the alpha.
 */
#include "ColourArithmetic.h"

#include <cmath>

namespace ColourArithmetic {

namespace {

// Rounds to the nearest integer and narrows to a byte; every caller passes a value already within
// 0 to 255.
juce::uint8 rounded (float value) { return (juce::uint8) juce::roundToInt (value); }

} // namespace

juce::Colour fromHSB (float h, float s, float v)
{
    v = juce::jlimit (0.0f, 1.0f, v) * 255.0f;
    const auto intV = rounded (v);

    // Zero or negative saturation gives the grey of the rounded brightness, whatever the hue.
    if (s <= 0.0f)
        return juce::Colour (intV, intV, intV);

    s = juce::jmin (1.0f, s);
    // The small nudge keeps a hue that is a whole sextant from falling into the one below.
    h = (h - std::floor (h)) * 6.0f + 0.00001f;
    const float f = h - std::floor (h);
    // x is the smallest component. Example with s = 0.3 and v = 0.75: v is 191.25, intV 191, x =
    // round(191.25 * 0.7) = 134.
    const auto x = rounded (v * (1.0f - s));

    // Each branch is one sextant: one component at full brightness, one at x, and the third on a
    // rising (1 - s(1 - f)) or falling (1 - s f) ramp. Example h = 0, s = 1, v = 1: h is 0.00001,
    // giving red 255, green 0, blue 0.
    if (h < 1.0f) return juce::Colour (intV, rounded (v * (1.0f - (s * (1.0f - f)))), x);
    if (h < 2.0f) return juce::Colour (rounded (v * (1.0f - s * f)), intV, x);
    if (h < 3.0f) return juce::Colour (x, intV, rounded (v * (1.0f - (s * (1.0f - f)))));
    if (h < 4.0f) return juce::Colour (x, rounded (v * (1.0f - s * f)), intV);
    if (h < 5.0f) return juce::Colour (rounded (v * (1.0f - (s * (1.0f - f)))), x, intV);
    return juce::Colour (intV, x, rounded (v * (1.0f - s * f)));
}

juce::Colour withHue (juce::Colour c, float h) { return fromHSB (h, c.getSaturation(), c.getBrightness()); }
juce::Colour withSaturation (juce::Colour c, float s) { return fromHSB (c.getHue(), s, c.getBrightness()); }
juce::Colour withBrightness (juce::Colour c, float v) { return fromHSB (c.getHue(), c.getSaturation(), v); }

juce::Colour greyLevel (float level)
{
    // Truncates rather than rounds: 0.5 gives 127, not 128.
    const juce::uint8 grey = level <= 0.0f ? 0 : (level >= 1.0f ? 255 : (juce::uint8) (level * 255.0f));
    return juce::Colour (grey, grey, grey);
}

juce::Colour contrasting (juce::Colour c)
{
    return c.getPerceivedBrightness() >= 0.5f ? juce::Colours::black : juce::Colours::white;
}

juce::Colour darker (juce::Colour c, float amount)
{
    // Example amount 1: factor 0.5, so a red of 255 becomes 127; amount 0 leaves the colour
    // unchanged.
    const float factor = 1.0f / (1.0f + amount);
    return juce::Colour ((juce::uint8) (factor * c.getRed()), (juce::uint8) (factor * c.getGreen()),
                         (juce::uint8) (factor * c.getBlue()), c.getAlpha());
}

juce::Colour brighter (juce::Colour c, float amount)
{
    const float factor = 1.0f / (1.0f + amount);
    // Example amount 1: a red of 0 becomes 255 - 0.5 * 255 = 127.5, truncated to 127; 255 stays
    // 255.
    return juce::Colour ((juce::uint8) (255 - factor * (255 - c.getRed())), (juce::uint8) (255 - factor * (255 - c.getGreen())),
                         (juce::uint8) (255 - factor * (255 - c.getBlue())), c.getAlpha());
}

} // namespace ColourArithmetic
