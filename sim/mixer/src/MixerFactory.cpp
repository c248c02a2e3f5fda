/*
 * Builds a simulated mixer from a product or a spec. It copies the product's profile and sets the
 * dual-wire vendor flag when asked. With MIDI off, it drops every stream's MIDI ports. It then
 * derives the GUID from the profile and serial and passes everything to SornMixer::create.
 */
#include <sim/mixer/MixerFactory.h>

#include <utility>

namespace sim {

std::unique_ptr<SornMixer> make_mixer(Product product, uint32_t serial, const MixerKnobs& knobs)
{
    return make_mixer(MixerSpec {product, AudioInput::signal}, serial, knobs);
}

std::unique_ptr<SornMixer> make_mixer(const MixerSpec& spec, uint32_t serial, const MixerKnobs& knobs)
{
    MixerProfile profile = profile_for(spec.product);
    if (spec.dual_wire)
        profile.vendor_flags |= kVendorFlagDualWire;
    if (!spec.midi) {
        for (StreamProfile& stream : profile.tx_streams)
            stream.midi_ports = 0;
        for (StreamProfile& stream : profile.rx_streams)
            stream.midi_ports = 0;
    }
    const uint64_t guid = make_guid(profile, serial);
    return SornMixer::create(std::move(profile), guid, knobs, spec.audio_input);
}

} // namespace sim
