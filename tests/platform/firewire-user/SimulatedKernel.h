#pragma once
// A kernel for the FireWire user-library and kit tests, in the test process: the simulated bus
// with SORN mixers, the FireWire device-access handler and the user-client bridge, served on a
// socket in a temporary folder (ZELKFW_KERNEL_SOCKET points the user side at it), and the driver
// log service when a test asks for it.
//
// This header includes no IOKit header of either side, so the tests (which see the user-side
// headers) and the kernel objects (which see the kernel's) stay apart.

#include <firewire/FaultyNode.h>
#include <logservice/LogChannel.h>
#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/MixerProfile.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {
class SornMixer;
}

namespace fwuser_test {

// The socket every kernel of this process serves; sets ZELKFW_KERNEL_SOCKET on first use.
const std::string& socket_path();

class SimulatedKernel {
public:
    // Serves at socket_path(); null (and `error`) when it cannot.
    static std::unique_ptr<SimulatedKernel> start(std::string& error);
    // Stops serving (clients look gone), then takes the bus and its services down.
    ~SimulatedKernel();

    // Plugs a mixer (behind a fault decorator) with a serial never used before in this process;
    // returns its GUID once its services are published.
    uint64_t plug(sim::Product product, const sim::MixerKnobs& knobs = {});
    void unplug(uint64_t guid);

    // Runs `action` with the mixer on the bus thread and returns when it has run.
    void with_mixer(uint64_t guid, const std::function<void(sim::SornMixer&)>& action);
    void set_faults(uint64_t guid, const fw::FaultKnobs& knobs);

    // Whether some process holds the device open through the FireWire user library.
    bool is_held(uint64_t guid) const;

    // Publishes the driver log service (once; it stays until the kernel stops) and returns its
    // standard channel as the kernel sees it, for reading what clients posted.
    zelk::sim::LogChannel& log_standard();

    struct State;

private:
    SimulatedKernel() = default;
    std::unique_ptr<State> m_state;
};

// Waits (without a run loop) until `done` or `limit`; false on the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace fwuser_test
