#pragma once
// The mixer law: what the model's gains, pans, mutes and master settings mean as the two output
// rows of coefficients of a mixer, what a mixer control message does to the model, and how
// direct out switches router entries. Pure functions over a MixerModel; the Blender writes the
// results to the device.

#include "MixerModel.h"

#include <string>

namespace mixer {

// Computes both rows of mixer m (below kMixersWithRows) into model.coefficientRows[m]: for each
// channel below numChannels (and below kRowInputs), 0 when the master or the channel is muted,
// else gain x master gain, with the linear pan law attenuating the far side. Entries of other
// inputs keep their value.
void computeRows(MixerModel& model, int m);

// The meter factor of a channel: 0 while muted, else half its gain coefficient.
float meterFactor(const MixerState& mixer, int channel);

// Converts a linear gain to a coefficient: x 16384, limited to 0..65535, truncated.
uint32 toCoefficient(float gain);

// A mixer control message: "<control>:MM+CC=<value>".
struct ControlMessage {
    std::string control;
    int mixer = 0;
    int channel = 0;
    int value = 0;
};

// Parses a message; false when it is not of that form or its mixer or channel lie outside the
// model (mixer below kMaxMixers, channel below kMaxChannels).
bool parseControlMessage(const std::string& text, ControlMessage& message);

enum class Notify { none, mutesAndSolos };

// Applies a parsed message to the model (values clamped: gain 0..130, pan -50..50). Direct out
// also switches the mixer's router entries (applyDirectOut). Returns whether mutes and solos
// must be announced.
Notify applyControl(MixerModel& model, const ControlMessage& message);

// Switches mixer m's direct-out entries of every rate mode's active router to diroutRoutes (on)
// or back to routes (off). Indexes outside the router block are skipped.
void applyDirectOut(MixerModel& model, int m);

} // namespace mixer
