#pragma once
// The framework's message manager, the defaults and the look-and-feel for the control panel's
// component tests, set up once per test program; and a wait that runs the message loop.

#include <DefaultsProperties.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <functional>

namespace cpl_test {

// The folder that holds the mixer settings of the program's panels (under "Preferences").
juce::File mixerSettingsFolder();

// Runs the message loop until `done` holds or `limit` passes; true when it held.
bool pumpUntil (const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds (20));
// Runs the message loop for about `time` (to let posted messages arrive).
void pumpFor (std::chrono::milliseconds time);

// A defaults holder with the built-in values, reading the defaults file from `folder` (an empty
// folder: built-ins only); installed as the process's holder while it lives, with the
// look-and-feel computed from it.
class ScopedDefaults {
public:
    explicit ScopedDefaults (const juce::File& folder = {});
    ~ScopedDefaults();

    DefaultsProperties& holder() { return defaults; }

private:
    DefaultsProperties defaults;
    juce::String previousFolder;
};

} // namespace cpl_test
