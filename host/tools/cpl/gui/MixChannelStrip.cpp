/*
 * Mixer strips: each control change becomes one action message made of the control's name, the
 * strip's ":MM+CC=" prefix and the new value, and a 50 ms timer copies the peak fields the page
 * sets into the meters. Both strips share one painter for the name and the framed panel below it.
 */
#include "MixChannelStrip.h"

#include "KRELLookAndFeel.h"

namespace {

void paintStrip (juce::Component& strip, juce::Graphics& g, const juce::String& name)
{
    // The panel starts 35 pixels down; the name fits in the 33-pixel band above it, on up to three
    // lines, squeezed to no less than 80 % width.
    const auto area = strip.findColour (KRELLookAndFeel::DeviceTabArea);
    const auto box = juce::Rectangle<int> (0, 35, strip.getWidth(), strip.getHeight() - 35);
    g.setColour (area.brighter (0.3f));
    g.fillRect (box);
    g.setColour (area.darker (0.4f));
    g.drawRect (box, 2);
    g.setColour (area.contrasting());
    g.setFont (juce::Font (12.0f));
    g.drawFittedText (name, 2, 0, strip.getWidth() - 2, 33, juce::Justification::centredBottom, 3, 0.8f);
}

} // namespace

MixToggle::MixToggle (const juce::String& name, juce::Colour on)
    : juce::ToggleButton (name), onColour (on)
{
    setName (name);
}

void MixToggle::paintButton (juce::Graphics& g, bool over, bool)
{
    const auto box = getLocalBounds().toFloat().reduced (1.0f);
    g.setColour (getToggleState() ? onColour : juce::Colour (60, 60, 60).brighter (over ? 0.2f : 0.0f));
    g.fillRoundedRectangle (box, 3.0f);
    g.setColour (juce::Colours::black);
    g.drawRoundedRectangle (box, 3.0f, 1.0f);
    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (13.0f, juce::Font::bold));
    // The first character is dropped, so "~M" shows "M".
    g.drawText (getName().substring (1), getLocalBounds(), juce::Justification::centred);
}

//==============================================================================
MixChannelStrip::MixChannelStrip (int mixerIndex, int channel, const juce::String& name)
    : prefix (juce::String::formatted (":%02d+%02d=", mixerIndex, channel)),
      channelName (name),
      muteButton ("~M", juce::Colour (0xFF3CB371)),
      soloButton ("~S", juce::Colour (0xFF4682B4))
{
    panKnob.setName ("pan");
    panKnob.setSliderStyle (juce::Slider::RotaryHorizontalDrag);
    panKnob.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    // The pan knob spans -50..50 in whole steps and starts centred without sending a message.
    panKnob.setRange (-50.0, 50.0, 1.0);
    panKnob.setValue (0.0, juce::dontSendNotification);
    for (auto* slider : { static_cast<juce::Slider*> (&panKnob), static_cast<juce::Slider*> (&fader) }) {
        addAndMakeVisible (slider);
        slider->addListener (this);
    }
    for (auto* button : { &muteButton, &soloButton }) {
        addAndMakeVisible (button);
        button->addListener (this);
    }
    addAndMakeVisible (meter);
}

MixChannelStrip::~MixChannelStrip()
{
    // The timer stops first, so no tick reaches the meter while members are destroyed.
    stopTimer();
    panKnob.removeListener (this);
    fader.removeListener (this);
    muteButton.removeListener (this);
    soloButton.removeListener (this);
}

void MixChannelStrip::setChannelName (const juce::String& name)
{
    channelName = name;
    repaint();
}

void MixChannelStrip::run (bool on)
{
    if (on)
        startTimer (50);
    else
        stopTimer();
}

void MixChannelStrip::sliderValueChanged (juce::Slider* slider)
{
    // Example: mixer 1, channel 3, pan at -12 sends "pan:01+03=-12"; the fader's messages start
    // with "gain", its name.
    sendActionMessage (slider->getName() + prefix + juce::String (int (slider->getValue())));
}

void MixChannelStrip::buttonClicked (juce::Button* button)
{
    const auto control = button == &muteButton ? "mute" : "solo";
    // The toggle state goes out as "1" or "0", e.g. "solo:01+03=1".
    sendActionMessage (control + prefix + juce::String::toHexString (int (button->getToggleState())));
}

void MixChannelStrip::timerCallback()
{
    // A disabled strip shows silence and also clears the stored peak, so after re-enabling it
    // stays at zero until the page writes a new value.
    if (! isEnabled())
        meterValue = 0;
    meter.setLevel (meterValue);
}

void MixChannelStrip::paint (juce::Graphics& g)
{
    paintStrip (*this, g, channelName);
}

void MixChannelStrip::resized()
{
    // Pan knob centred at y 43; fader from y 83 (knob bottom 79 plus 4) down to 293; meter from y
    // 95; mute at y 305, solo 4 below it at 331.
    const int half = getWidth() / 2;
    panKnob.setBounds (half - 18, 43, 36, 36);
    fader.setBounds (4, panKnob.getBottom() + 4, 30, 210);
    meter.setBounds (fader.getRight() + 4, panKnob.getBottom() + 16, 9, 180);
    muteButton.setBounds (half - 11, fader.getBottom() + 12, 22, 22);
    soloButton.setBounds (half - 11, muteButton.getBottom() + 4, 22, 22);
}

//==============================================================================
MasterChannelStrip::MasterChannelStrip (int mixerIndex)
    : prefix (juce::String::formatted (":%02d+00=", mixerIndex)),
      muteButton ("~M", juce::Colour (0xFF3CB371))
{
    addAndMakeVisible (fader);
    fader.addListener (this);
    addAndMakeVisible (muteButton);
    muteButton.addListener (this);
    addAndMakeVisible (leftMeter);
    addAndMakeVisible (rightMeter);
    // Only the right meter holds its peak until setPeakHold is called.
    rightMeter.setPeakHold (true);
}

MasterChannelStrip::~MasterChannelStrip()
{
    stopTimer();
    fader.removeListener (this);
    muteButton.removeListener (this);
}

void MasterChannelStrip::setChannelName (const juce::String& name)
{
    channelName = name;
    repaint();
}

void MasterChannelStrip::run (bool on)
{
    if (on)
        startTimer (50);
    else
        stopTimer();
}

void MasterChannelStrip::sliderValueChanged (juce::Slider* slider)
{
    sendActionMessage (slider->getName() + prefix + juce::String (int (slider->getValue())));
}

void MasterChannelStrip::buttonClicked (juce::Button*)
{
    // The only button is mute, so the message is always "master_mute" with the ":MM+00=" prefix,
    // e.g. "master_mute:02+00=1".
    sendActionMessage ("master_mute" + prefix + juce::String::toHexString (int (muteButton.getToggleState())));
}

void MasterChannelStrip::timerCallback()
{
    // Copies the clip flags and peaks the page stored; between ticks those fields change without
    // any drawing.
    leftMeter.setClip (leftClip);
    rightMeter.setClip (rightClip);
    leftMeter.setLevel (leftValue);
    rightMeter.setLevel (rightValue);
}

void MasterChannelStrip::paint (juce::Graphics& g)
{
    paintStrip (*this, g, channelName);
}

void MasterChannelStrip::resized()
{
    // Fader, then each meter 4 to the right of the one before; mute centred 12 below the fader.
    fader.setBounds (4, 47, 28, 210);
    // With the fader ending at x 32, the left meter spans x 36-45 and the right one x 49-58.
    leftMeter.setBounds (fader.getRight() + 4, 55, 9, 180);
    rightMeter.setBounds (leftMeter.getRight() + 4, 55, 9, 180);
    muteButton.setBounds (getWidth() / 2 - 11, fader.getBottom() + 12, 22, 22);
}
