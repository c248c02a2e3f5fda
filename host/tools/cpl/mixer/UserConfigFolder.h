#pragma once
// The folder of the user's own settings: $XDG_CONFIG_HOME when it is set to an absolute path,
// else ~/.config ($HOME's). The framework's user application data folder ignores the variable,
// so every settings path of the control panel is made from this one.
//
// Threads: any.

#include <juce_core/juce_core.h>

#include <string>

namespace mixer {

juce::File userConfigFolder();

// The path, in bytes as the system takes them, of `relative` under the user config folder: the
// variable's own bytes, which the framework's string cannot carry when they are not UTF-8 (it
// reads a stray byte as the start of a character and takes the bytes after it), so that a
// settings file is read and written where the user said.
std::string userConfigPath (const std::string& relative);

// A path's bytes for a message: its UTF-8 as it is, every other byte as "\xE9".
juce::String displayPath (const std::string& bytes);

} // namespace mixer
