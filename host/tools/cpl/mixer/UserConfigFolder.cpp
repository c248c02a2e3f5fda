#include "UserConfigFolder.h"

#include <cstdlib>

namespace mixer {

juce::File userConfigFolder()
{
    if (const char* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return juce::File (juce::String::fromUTF8 (config));
    return juce::File ("~/.config");
}

} // namespace mixer
