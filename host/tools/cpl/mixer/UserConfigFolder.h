#pragma once
// The folder of the user's own settings: $XDG_CONFIG_HOME when it is set to an absolute path,
// else ~/.config ($HOME's). The framework's user application data folder ignores the variable,
// so every settings path of the control panel is made from this one.
//
// Threads: any.

#include <juce_core/juce_core.h>

namespace mixer {

juce::File userConfigFolder();

} // namespace mixer
