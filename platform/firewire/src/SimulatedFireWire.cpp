/*
 * Sets up a simulated FireWire bus, in stepped mode when given a manual clock and in real-time
 * mode otherwise. The bus is wrapped in a controller published under the given root or the
 * registry root. Plugging, unplugging, bus resets and node listing are forwarded to the bus.
 */
#include "firewire/SimulatedFireWire.h"

#include <IOKit/firewire/IOFireWireController.h>
#include <kern/Registry.h>

#include <cassert>

namespace fw {

SimulatedFireWire::SimulatedFireWire(uint64_t host_guid, IOService* root, kern::ManualClock* stepped_clock)
    : m_bus(std::make_shared<Bus>(host_guid, stepped_clock ? CycleMode::stepped : CycleMode::real_time,
                                  stepped_clock))
{
    m_controller = IOFireWireController::withBus(m_bus);
    assert(m_controller);
    bool published = m_controller->publish(root ? root : kern::Registry::root());
    assert(published);
    (void)published;
}

SimulatedFireWire::~SimulatedFireWire()
{
    // The controller is unpublished before the bus is closed, and released last, after the bus has
    // stopped running.
    m_controller->unpublish();
    m_bus->close();
    m_controller->release();
}

bool SimulatedFireWire::plug(std::shared_ptr<NodeDevice> device)
{
    return m_bus->plug(std::move(device));
}

std::shared_ptr<NodeDevice> SimulatedFireWire::unplug(uint64_t guid)
{
    return m_bus->unplug(guid);
}

void SimulatedFireWire::bus_reset()
{
    m_bus->bus_reset();
}

std::vector<SimulatedNode> SimulatedFireWire::nodes() const
{
    std::vector<SimulatedNode> nodes;
    for (const NodeEntry& node : m_bus->topology().remote_nodes)
        nodes.push_back({node.info.guid, node.node_id, node.info.vendor_name, node.info.model_name});
    return nodes;
}

void SimulatedFireWire::wait_idle()
{
    m_controller->waitIdle();
}

} // namespace fw
