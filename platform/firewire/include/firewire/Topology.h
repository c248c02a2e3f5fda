#pragma once
// What the bus looks like in one generation, as the host sees it after a bus reset.

#include "firewire/NodeDevice.h"

#include <cstdint>
#include <vector>

namespace fw {

struct NodeEntry {
    uint16_t node_id = 0;
    NodeInfo info;   // info.guid identifies the node across resets
};

struct Topology {
    uint32_t generation = 0;
    uint64_t local_guid = 0;
    uint16_t local_node_id = 0;
    std::vector<NodeEntry> remote_nodes;   // the devices, in physical id order; not the host

    const NodeEntry* find(uint64_t guid) const
    {
        for (const NodeEntry& node : remote_nodes)
            if (node.info.guid == guid)
                return &node;
        return nullptr;
    }
};

// The host side of the bus (the FireWire controller). Called on the bus thread, so an observer
// must not wait for anything that needs the bus thread; it hands the work to its own thread.
class BusObserver {
public:
    virtual ~BusObserver() = default;
    // A bus reset has completed: the generation and node ids in `topology` are now in force and
    // every device has already seen bus_reset().
    virtual void bus_reset_completed(const Topology& topology) = 0;
};

} // namespace fw
