/*
 * Paints a title-bar button as a round glass sphere. A shaded ring is drawn first, then the sphere
 * in the button's colour at an alpha set by its state, then the normal or toggled shape scaled
 * into the sphere's middle.
 */
#include "GlassWindowButton.h"

#include <cmath>

GlassWindowButton::GlassWindowButton (const juce::String& name, juce::Colour c, const juce::Path& normal, const juce::Path& toggled)
    : juce::Button (name), colour (c), normalShape (normal), toggledShape (toggled)
{
}

float GlassWindowButton::alphaFor (bool over, bool down, bool enabled)
{
    // Pressed while over gives 1.0, over alone gives 0.8, and anything else 0.55. Disabled halves
    // the result, so over and disabled gives 0.4.
    float alpha = over && down ? 1.0f : (over ? 0.8f : 0.55f);
    return enabled ? alpha : alpha * 0.5f;
}

void GlassWindowButton::paintButton (juce::Graphics& g, bool isMouseOver, bool isButtonDown)
{
    const float alpha = alphaFor (isMouseOver, isButtonDown, isEnabled());
    const float w = (float) getWidth(), h = (float) getHeight();
    const float m = juce::jmin (w, h);
    float x = 0.05f * m;
    // Only y takes the size difference. For a 20×30 button, m is 20, x is 1 and y is 5 + 1 = 6, so
    // the 18-wide circle spans 6..24, centred in the height.
    float y = std::abs (w - h) / 2.0f + 0.05f * m;
    float d = 0.9f * m;

    g.setGradientFill (juce::ColourGradient (juce::Colours::black.withAlpha (0.6f), 0.0f, y, juce::Colours::white.withAlpha (0.6f), 0.0f,
                                             y + d, false));
    g.fillEllipse (x + 1.0f, y + 1.0f, d - 2.0f, d - 2.0f);

    x += 2.0f;
    y += 2.0f;
    d -= 4.0f;
    juce::LookAndFeel_V2::drawGlassSphere (g, x, y, d, colour.withAlpha (alpha), 1.0f);

    juce::Path shape (getToggleState() ? toggledShape : normalShape);
    shape.applyTransform (shape.getTransformToScaleToFit (x + d * 0.3f, y + d * 0.3f, d * 0.4f, d * 0.4f, true));
    g.setColour (juce::Colours::black.withAlpha (alpha * 0.6f));
    g.fillPath (shape);
}
