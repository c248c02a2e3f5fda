// Feeds arbitrary bytes to the EAP settings file's readers, as a file of that name would be read,
// and every value they give to the EAP description reader, as a device's stored description would
// be. Nothing may crash, leak or read outside its data; a value the reader takes must write back
// to a description the reader takes again.

#include <EapDescription.h>
#include <EapSettingsFormat.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    juce::StringPairArray values(true);
    juce::String error;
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
