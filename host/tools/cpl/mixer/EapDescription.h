#pragma once
// The EAP description (`EAP_DESC` XML) of a device's router, stream configuration and mixers:
// reading it into a MixerModel, writing a model back, the descriptions built into the program
// for products 4 and 6, and the settings key of a device.
//
// Descriptions come from the settings file and from the device's flash, both outside input: the
// reader refuses every description that does not fit the model (rate mode above 2, more than 256
// routes or 6 stream channels, mixer 18 or above, more than 32 channels, label 8 or above, fader
// position outside 0-130, pan outside -50..50, peak index outside 0-33, direct-out entry outside
// the router block) and cuts over-long texts to their fields.

#include "MixerModel.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace mixer {

// Fills `model` from `description`; true on success. The model is cleared first; on failure it
// holds what was read before the failure.
bool loadDescription(const juce::XmlElement* description, MixerModel& model);

// True when `description` carries `VER` with a VERSION above 0 (required of stored ones).
bool hasVersion(const juce::XmlElement& description);

// The description of `model`, with VER 1; only the rate modes and mixers the model holds.
std::unique_ptr<juce::XmlElement> writeDescription(const MixerModel& model);

// The built-in description of product 4 or 6 (none for any other product).
std::unique_ptr<juce::XmlElement> builtInDescription(int productId);
// Its text (empty for any other product).
const char* builtInDescriptionText(int productId);

// "%08x%08x" of the GUID's upper and lower 32 bits.
juce::String settingsKey(krel::uint64 guid);

} // namespace mixer
