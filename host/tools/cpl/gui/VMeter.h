#pragma once
// VMeter: the vertical level meter of the mixer strips. A peak value (0-4095 as the device
// reports it, scaled by the page) becomes a height on a stepped decibel scale; the height rises at
// once and falls by at most 3 steps per update; an optional held line marks the recent highest
// level; a clip lamp at the top lights at the threshold and fades out. An update repaints only
// the bands that changed. Drawn 9 pixels wide and 180 high.

#include <juce_gui_basics/juce_gui_basics.h>

class VMeter : public juce::Component {
public:
    VMeter();

    void setLevel (int value);
    void setPeakHold (bool on) { peakHold = on; }
    void setClip (bool on);
    void setClipThreshold (int value);
    static int stepOf (int value);

    int getLevel() const { return level; }
    int getClip() const { return clip; }
    int getHoldLevel() const { return holdLevel; }

    void paint (juce::Graphics&) override;
    void resized() override {}

private:
    void repaintRows (int fromStep, int toStep);

    int level = 10;
    int clip = 0;
    bool peakHold = false;
    int holdLevel = 0;
    int holdCountdown = 10;
    int clipThreshold = 86;
    juce::Image litImage;
    juce::Image unlitImage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VMeter)
};
