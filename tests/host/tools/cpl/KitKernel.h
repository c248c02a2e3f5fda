#pragma once
// The kernel host with the driver, in the test process, for the kit's system tests: served on a
// socket in a temporary folder (ZELKFW_KERNEL_SOCKET points the user side at it before any test
// runs), with mixers the test plugs and unplugs, bus resets, notifications from a mixer, and the
// driver object going away and coming back.
//
// This header includes no IOKit header of either side, so the tests (which see the user-side
// headers) and the kernel objects (which see the kernel's) stay apart.

#include <firewire/FaultyNode.h>
#include <sim/mixer/MixerKnobs.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class SornMixer;
}

namespace kit_test {

// The socket the kernel serves; sets ZELKFW_KERNEL_SOCKET on first use.
const std::string& kernel_socket_path();

// The simulated products.
enum class mixer_kind {
    zelk_i,  // product 6, with EAP
    quennet, // product 7
};

class KitKernel {
public:
    // Starts the kernel host (driver loaded, no mixers). Null with `error` when it cannot.
    static std::unique_ptr<KitKernel> start(std::string& error);
    ~KitKernel();

    // Plugs a mixer (behind a fault decorator) and returns its GUID once the driver has seen its
    // unit.
    uint64_t plug(mixer_kind product, const sim::MixerKnobs& knobs = {});
    // Transaction faults of the mixer's node from now on.
    void set_faults(uint64_t guid, const fw::FaultKnobs& knobs);
    // Runs `action` with the mixer on the bus thread and returns when it has run.
    void with_mixer(uint64_t guid, const std::function<void(sim::SornMixer&)>& action);
    void unplug(uint64_t guid);
    void bus_reset();
    // Whether the driver's interface is ready (no restart of the mixers to come or under way).
    bool interface_ready() const;
    // The mixer writes `bits` to its owner's notification address; false without an owner.
    bool notify(uint64_t guid, uint32_t bits);
    // The nickname register of the mixer.
    std::string mixer_nickname(uint64_t guid);
    // The owner register of the mixer: who claimed it, with the address its notifications go to.
    uint64_t mixer_owner(uint64_t guid);

    // The mixer's EAP space (an EAP mixer only): the coefficients of one output row (18 inputs),
    // a rate mode's current router block and stream configuration block, and pinned peaks.
    std::vector<uint32_t> eap_row(uint64_t guid, uint32_t output);
    std::vector<uint32_t> eap_router(uint64_t guid, uint32_t rate_mode);
    std::vector<uint32_t> eap_stream_config(uint64_t guid, uint32_t rate_mode);
    void eap_set_peak(uint64_t guid, uint32_t entry, uint32_t level);
    void eap_set_saturation(uint64_t guid, uint32_t bits);

    // Terminates the driver object (its user clients go with it), then starts a new one.
    void unload_driver();
    // With `before_units`, the new driver object is started first and `before_units` runs
    // before the unit drivers hand it the mixers.
    void load_driver(const std::function<void()>& before_units = {});
    bool driver_loaded() const;
    // The unit drivers running, on every unit.
    std::size_t unit_drivers() const;

    struct State;

private:
    KitKernel() = default;
    std::unique_ptr<State> m_state;
};

} // namespace kit_test
