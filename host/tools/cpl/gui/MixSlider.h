#pragma once
// MixSlider: a mixer fader: vertical, fader positions 0-130 in steps of 1, with its value in dB
// in a 30 x 16 box below ("-∞" at position 0). A typed number goes to the first position whose
// gain reaches it (limited to -100..6 dB); typed text that is not a number changes nothing. The
// arrow keys move one position, up and right up.

#include <juce_gui_basics/juce_gui_basics.h>

class MixSlider : public juce::Slider {
public:
    explicit MixSlider (const juce::String& name);

    juce::String getTextFromValue (double value) override;
    double getValueFromText (const juce::String& text) override;
    bool keyPressed (const juce::KeyPress& key) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MixSlider)
};
