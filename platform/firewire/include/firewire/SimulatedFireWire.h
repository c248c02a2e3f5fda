#pragma once
// The host's FireWire as the stand-in kernel runs it: the simulated bus plus the controller that
// publishes it in the registry. The daemon and the tests own one of these; devices (sim/) are
// plugged in and out through it.
//
//   fw::SimulatedFireWire firewire;                      // controller + local node published
//   firewire.plug(std::make_shared<SomeMixer>(...));     // bus reset; device + unit published
//   firewire.unplug(guid);                               // bus reset; their services terminated
//
// Threads: all calls from any thread except the bus thread and the family thread. plug, unplug
// and bus_reset return once the bus has reset; the registry catches up on the family thread
// (waitIdle()) and the registry thread (kern::Registry::wait_quiet()).

#include "firewire/Bus.h"
#include "firewire/NodeDevice.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IOFireWireController;
class IOService;

namespace fw {

struct SimulatedNode {
    uint64_t guid = 0;
    uint16_t node_id = 0;
    std::string vendor_name;
    std::string product_name;
};

class SimulatedFireWire {
public:
    static constexpr uint64_t kDefaultHostGuid = 0x0000F1A500000001;

    // Publishes the controller below `root` (default: the registry root). The bus's cycle clock
    // runs in real time, or, with `stepped_clock` given, only in IsochBus::run() (tests; install
    // the same clock as the kernel clock first).
    explicit SimulatedFireWire(uint64_t host_guid = kDefaultHostGuid, IOService* root = nullptr,
                               kern::ManualClock* stepped_clock = nullptr);
    // Terminates the controller and everything below it (synchronously), then closes the bus.
    ~SimulatedFireWire();

    SimulatedFireWire(const SimulatedFireWire&) = delete;
    SimulatedFireWire& operator=(const SimulatedFireWire&) = delete;

    // False when a node with that GUID is present or the bus is full.
    bool plug(std::shared_ptr<NodeDevice> device);
    bool plug(std::unique_ptr<NodeDevice> device) { return plug(std::shared_ptr<NodeDevice>(std::move(device))); }
    // The device, detached; nullptr when no node has `guid`.
    std::shared_ptr<NodeDevice> unplug(uint64_t guid);
    void bus_reset();

    // The remote nodes in the current generation.
    std::vector<SimulatedNode> nodes() const;
    uint64_t host_guid() const { return m_bus->local_guid(); }

    // Blocks until the family thread has published (and messaged) every reset so far.
    void wait_idle();

    Bus& bus() { return *m_bus; }
    IsochBus& isoch() { return m_bus->isoch(); }
    IOFireWireController* controller() const { return m_controller; }

private:
    std::shared_ptr<Bus> m_bus;
    IOFireWireController* m_controller = nullptr;
};

} // namespace fw
