#pragma once
// BlenderChange: the notice the Blender sends its change listeners. Kinds 0-6 are for the device
// window (the layout of the mixer pages), 7-19 for the page whose mixer index equals `mixer`. A
// sender sets only the fields its kind uses; the others keep what the previous notice left.

#include <juce_core/juce_core.h>

struct BlenderChange {
    enum Kind {
        mixerAdded = 0,     // mixer, text = mixer name
        mixersCleared,      // mixer = allMixers
        channelAdded,       // mixer, channel, text = channel name
        channelXOffset,     // mixer, channel, value
        masterXOffset,      // mixer, value
        labelAdded,         // mixer, value = x offset, text = label name
        mixersComplete,     // mixer = allMixers
        channelGain,        // mixer, channel, value = fader position
        channelPan,         // mixer, channel, value = pan
        mutes,              // mixer, value = mute bits
        solos,              // mixer, value = solo bits
        channelPeakId,      // mixer, channel, value = peak index
        channelLevel,       // mixer, channel, level = meter factor
        channelName,        // mixer, channel, text
        masterGain,         // mixer, value
        masterMute,         // mixer, value
        masterPeakIds,      // mixer, value = peak 0, value2 = peak 1
        masterName,         // mixer, text
        directOut,          // mixer, value
        mixerDescription,   // mixer, text
    };
    static constexpr int allMixers = 0xffff;

    int kind = 0;
    int mixer = 0;
    int channel = 0;
    int value = 0;
    int value2 = 0;
    float level = 0.0f;
    juce::String text;
};
