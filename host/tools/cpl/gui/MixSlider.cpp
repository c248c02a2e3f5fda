/*
 * Fader that shows gain-table values in dB, turns typed decibels back into the first fader
 * position reaching them, and steps one position per arrow key with an immediate notification.
 */
#include "MixSlider.h"

#include <MixerModel.h>

MixSlider::MixSlider (const juce::String& name)
    : juce::Slider (juce::Slider::LinearVertical, juce::Slider::TextBoxBelow)
{
    setName (name);
    setRange (0.0, double (mixer::kMaxGainIndex), 1.0);
    setTextBoxStyle (juce::Slider::TextBoxBelow, false, 30, 16);
}

juce::String MixSlider::getTextFromValue (double value)
{
    const int position = int (value);
    // Negative values and position 0 get a fixed text; higher positions are read from the table,
    // capped at kMaxGainIndex - 1.
    if (value < 0.0 || position == 0)
        return juce::String::fromUTF8 ("-\xe2\x88\x9e");
    return juce::String (mixer::gainTableDb[juce::jmin (position, mixer::kMaxGainIndex - 1)], 1);
}

namespace {

// A plain decimal number ("-3", "2.5", "+6."), blanks around it allowed.
bool isDecimalNumber (const juce::String& text)
{
    const juce::String trimmed = text.trim();   // kept alive while its characters are read
    auto t = trimmed.getCharPointer();
    if (*t == '+' || *t == '-')
        ++t;
    int digits = 0;
    for (; t.isDigit(); ++t)
        ++digits;
    if (*t == '.')
        for (++t; t.isDigit(); ++t)
            ++digits;
    // "+6." passes (one digit, nothing left); "." fails with no digits; "1e3" fails because "e3"
    // remains.
    return digits > 0 && t.isEmpty();
}

} // namespace

double MixSlider::getValueFromText (const juce::String& text)
{
    // Anything else leaves the fader where it is (the box then shows its value again).
    if (! isDecimalNumber (text))
        return getValue();
    const float db = juce::jlimit (-100.0f, 6.0f, text.trim().getFloatValue());
    // Example: typed "-3" picks the lowest position whose table value is -3 dB or more.
    for (int position = 0; position <= mixer::kMaxGainIndex; ++position)
        if (mixer::gainTableDb[position] >= db)
            return double (position);
    return double (mixer::kMaxGainIndex);
}

bool MixSlider::keyPressed (const juce::KeyPress& key)
{
    const int code = key.getKeyCode();
    int step = 0;
    if (code == juce::KeyPress::upKey || code == juce::KeyPress::rightKey)
        step = 1;
    else if (code == juce::KeyPress::downKey || code == juce::KeyPress::leftKey)
        step = -1;
    if (step == 0)
        return juce::Slider::keyPressed (key);
    // The slider keeps the value inside its range, and the synchronous notification lets the strip
    // send its message before the key handler returns.
    setValue (getValue() + step, juce::sendNotificationSync);
    return true;
}
