#pragma once
// Making simulated mixers of the built-in products.

#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/MixerProfile.h>
#include <sim/mixer/SornMixer.h>

#include <cstdint>
#include <memory>

namespace sim {

// A mixer of `product` whose GUID carries `serial` (below kSerialLimit) in its low bits.
std::unique_ptr<SornMixer> make_mixer(Product product, uint32_t serial, const MixerKnobs& knobs = {});
// The same from a parsed command-line name ("zelk-i", "quennet+loopback", ...).
std::unique_ptr<SornMixer> make_mixer(const MixerSpec& spec, uint32_t serial, const MixerKnobs& knobs = {});

} // namespace sim
