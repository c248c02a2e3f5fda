// Feeds arbitrary bytes to every reader of the control panel's settings, as a file of that name
// would be read: the mixer (EAP) settings file and the window settings file (one reader for both),
// and the defaults file; every value the settings reader gives goes on to the EAP description
// reader, as a device's stored description would. Nothing may crash, hang, leak, read outside
// its data or recurse deeper than the small stack scripts/fuzz gives it; a value the reader takes
// must write back to a description the reader takes again.

#include <DefaultsProperties.h>
#include <EapDescription.h>
#include <EapSettingsFormat.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    juce::StringPairArray defaults(true);
    juce::String error;
    DefaultsFile::readValues(data, size, defaults, error);

    juce::StringPairArray values(true);
    if (!mixer::readSettings(data, size, values, error))
        return 0;
    for (const auto& value : values.getAllValues()) {
        auto description = mixer::parseXmlBounded(value);
        if (description == nullptr)
            continue;
        mixer::MixerModel model;
        if (!mixer::loadDescription(description.get(), model))
            continue;
        auto written = mixer::writeDescription(model);
        mixer::MixerModel again;
        if (!mixer::loadDescription(mixer::parseXmlBounded(written->toString()).get(), again))
            std::abort();
    }
    return 0;
}
