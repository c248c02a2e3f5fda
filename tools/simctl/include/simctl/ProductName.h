#pragma once
// The products a simulated mixer can be plugged in as, checked where the user types them
// (zelkfw-kerneld --mixers, zelkfw-sim plug) and where the kernel host plugs them.

#include <sim/mixer/MixerProfile.h>

#include <optional>
#include <string>

namespace simctl {

constexpr const char* kProductForms =
    "zelk-i or quennet, each optionally followed by +loopback, then +dual-wire, then +no-midi; or unsupported";

// The mixer `product` names, or nothing when it names none. "unsupported" is a unit the driver
// must refuse, plugged in to show that refusal.
inline std::optional<sim::MixerSpec> product_spec(const std::string& product)
{
    std::optional<sim::MixerSpec> spec = sim::parse_mixer_spec(product);
    if (!spec && product == sim::product_keyword(sim::Product::unsupported))
        spec = sim::MixerSpec { sim::Product::unsupported, sim::AudioInput::signal };
    return spec;
}

// Empty when `product` names a mixer, else a sentence saying it does not.
inline std::string product_error(const std::string& product)
{
    if (product_spec(product))
        return {};
    return "unknown product '" + product + "' (" + kProductForms + ")";
}

} // namespace simctl
