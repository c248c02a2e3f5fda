#pragma once
// DeviceMixerComponent: one mixer page of the device window: the channel strips, the master strip
// "Output", a direct-out switch and the labels of one mixer of the Blender's model. The strips'
// messages and the direct-out switch's go to the Blender; the Blender's notices for this mixer
// set the controls without sending anything back (but for the direct-out switch, whose announced
// change acts like a click).
//
// Meters: while the page is enabled and shown, every 80 ms it reads the 34 peak values and the
// saturation word of the device the Blender follows, both reads under one opening of the device;
// a strip shows its peak times its meter factor, the master its two peaks (the first on the
// right meter, the second on the left), and the saturation bits light the master's clip lamps
// (bit mixer + 1 the left one, bit mixer the right one). Every meter holds its peak; the
// master's lamps light only from those bits.
//
// Size: the page is as large as its strips, labels and direct-out switch need (getContentSize);
// the device window shows it in a scrolling view, so that every control can be reached.
//
// The page lives shorter than the Blender (the device window removes its pages first).
//
// Threads: message thread.

#include "MixChannelStrip.h"

#include <Blender.h>

#include <juce_gui_basics/juce_gui_basics.h>

class DeviceMixerComponent : public juce::Component,
                             public juce::ActionBroadcaster,
                             public juce::ActionListener,
                             private juce::ChangeListener,
                             private juce::Button::Listener,
                             private juce::Timer {
public:
    DeviceMixerComponent (int mixerIndex, Blender& blender);
    ~DeviceMixerComponent() override;

    void addChannel (int channel, const juce::String& name);
    void setChannelXOffset (int channel, int x);
    void setMasterXOffset (int x);
    void addLabel (int x, const juce::String& name);

    // Applies one of the Blender's notices: those of kinds 7-19 for this page's mixer, nothing
    // for the others.
    void applyChange (const BlenderChange& change);

    // "nickname changed" (from the General page): the title takes the device's new name.
    void actionListenerCallback (const juce::String& message) override;

    // The room the page's strips, switch and labels take, with a small margin.
    juce::Rectangle<int> getContentSize() const;

    int getMixerIndex() const { return mixerIndex; }
    int getNumChannels() const { return strips.size(); }
    MixChannelStrip* getStrip (int channel) { return strips[channel]; }
    MasterChannelStrip& getMaster() { return master; }
    juce::ToggleButton& getDirectOutButton() { return directOutButton; }
    const juce::String& getTitle() const { return title; }

    // One meter poll now (tests, benchmarks): reads the device and hands the values to the strips.
    void pollMeters();
    // Hands read values to the strips: 34 peaks and the saturation word.
    void showMeterValues (const krel::uint32* peaks, krel::uint32 saturation);

    void enablementChanged() override;
    void paint (juce::Graphics&) override;
    void resized() override;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void buttonClicked (juce::Button*) override;
    void timerCallback() override;
    void applyDirectOutState();
    // The title from the followed device's nickname and the mixer's description; nothing without
    // a device.
    void updateTitle();
    // The page took another size: its scrolling view follows.
    void contentSizeChanged();

    struct Label {
        int x;
        juce::String text;
    };

    const int mixerIndex;
    Blender& blender;
    juce::OwnedArray<MixChannelStrip> strips;
    juce::Array<int> channelXOffsets;
    int peakIds[mixer::kMaxChannels] = {};
    float levels[mixer::kMaxChannels] = {};
    int masterPeakId0 = 0;
    int masterPeakId1 = 0;
    int masterXOffset = 0;
    MasterChannelStrip master;
    juce::ToggleButton directOutButton;
    juce::Array<Label> labels;
    juce::String description;
    juce::String title;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceMixerComponent)
};
