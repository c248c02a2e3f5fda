#pragma once
// GlassWindowButton: a title-bar button drawn as a glass sphere of its colour with a symbol on it
// (one shape while its toggle state is off, another while on).

#include <juce_gui_basics/juce_gui_basics.h>

class GlassWindowButton : public juce::Button {
public:
    GlassWindowButton (const juce::String& name, juce::Colour colour, const juce::Path& normalShape, const juce::Path& toggledShape);
    ~GlassWindowButton() override = default;

    void paintButton (juce::Graphics&, bool isMouseOver, bool isButtonDown) override;

    // The alpha the sphere is drawn with for these states.
    static float alphaFor (bool over, bool down, bool enabled);

private:
    juce::Colour colour;
    juce::Path normalShape, toggledShape;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (GlassWindowButton)
};
