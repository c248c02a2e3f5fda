#pragma once
// The strips of a mixer page. MixChannelStrip: one input channel: pan knob, fader, mute ("~M")
// and solo ("~S") buttons and a level meter. MasterChannelStrip: the mixer's output: fader,
// mute and two meters (left, right). Each sends a mixer control message to its action listeners
// (the Blender) when the user moves a control: "<control>:MM+CC=<value>"; values the page sets
// send nothing. The meters are refreshed by a 50 ms timer while the strip runs.
//
// Threads: message thread.

#include "MixSlider.h"
#include "VMeter.h"

#include <juce_gui_basics/juce_gui_basics.h>

// A small square toggle that shows its letter on a coloured box while on.
class MixToggle : public juce::ToggleButton {
public:
    MixToggle (const juce::String& name, juce::Colour onColour);
    void paintButton (juce::Graphics&, bool over, bool down) override;

private:
    juce::Colour onColour;
};

class MixChannelStrip : public juce::Component,
                        public juce::ActionBroadcaster,
                        private juce::Slider::Listener,
                        private juce::Button::Listener,
                        private juce::Timer {
public:
    MixChannelStrip (int mixerIndex, int channel, const juce::String& name);
    ~MixChannelStrip() override;

    void setGain (int position) { fader.setValue (position, juce::dontSendNotification); }
    void setPan (int pan) { panKnob.setValue (pan, juce::dontSendNotification); }
    void setMute (bool on) { muteButton.setToggleState (on, juce::dontSendNotification); }
    void setSolo (bool on) { soloButton.setToggleState (on, juce::dontSendNotification); }
    void setChannelName (const juce::String& name);

    // The peak the page computed; shown at the next timer tick.
    int meterValue = 0;
    void setPeakHold (bool on) { meter.setPeakHold (on); }
    // Starts or stops the meter timer.
    void run (bool on);

    MixSlider& getFader() { return fader; }
    juce::Slider& getPanKnob() { return panKnob; }
    juce::ToggleButton& getMuteButton() { return muteButton; }
    juce::ToggleButton& getSoloButton() { return soloButton; }
    VMeter& getMeter() { return meter; }
    // One meter tick now (tests, benchmarks).
    void tick() { timerCallback(); }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void sliderValueChanged (juce::Slider*) override;
    void buttonClicked (juce::Button*) override;
    void timerCallback() override;

    juce::String prefix;
    juce::String channelName;
    juce::Slider panKnob;
    MixSlider fader { "gain" };
    MixToggle muteButton;
    MixToggle soloButton;
    VMeter meter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MixChannelStrip)
};

class MasterChannelStrip : public juce::Component,
                           public juce::ActionBroadcaster,
                           private juce::Slider::Listener,
                           private juce::Button::Listener,
                           private juce::Timer {
public:
    explicit MasterChannelStrip (int mixerIndex);
    ~MasterChannelStrip() override;

    void setGain (int position) { fader.setValue (position, juce::dontSendNotification); }
    void setMute (bool on) { muteButton.setToggleState (on, juce::dontSendNotification); }
    void setChannelName (const juce::String& name);

    int leftValue = 0;
    int rightValue = 0;
    bool leftClip = false;
    bool rightClip = false;
    void setPeakHold (bool on)
    {
        leftMeter.setPeakHold (on);
        rightMeter.setPeakHold (on);
    }
    void setClipThresholds (int left, int right)
    {
        leftMeter.setClipThreshold (left);
        rightMeter.setClipThreshold (right);
    }
    void run (bool on);
    void tick() { timerCallback(); }

    MixSlider& getFader() { return fader; }
    juce::ToggleButton& getMuteButton() { return muteButton; }
    VMeter& getLeftMeter() { return leftMeter; }
    VMeter& getRightMeter() { return rightMeter; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void sliderValueChanged (juce::Slider*) override;
    void buttonClicked (juce::Button*) override;
    void timerCallback() override;

    juce::String prefix;
    juce::String channelName;
    MixSlider fader { "master_gain" };
    MixToggle muteButton;
    VMeter leftMeter;
    VMeter rightMeter;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterChannelStrip)
};
