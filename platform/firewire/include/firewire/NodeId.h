#pragma once
// Node ids on the simulated bus: the local bus number 0x3FF in bits 6-15 and the physical id,
// handed out afresh at every bus reset, in bits 0-5.

#include <cstdint>

namespace fw {

constexpr uint16_t kLocalBusNumber = 0x3FF;
constexpr uint16_t kBusNumberShift = 6;
constexpr uint16_t kPhysicalIdMask = 0x3F;
// Physical id 63 is the broadcast address, so a bus holds at most 63 nodes.
constexpr unsigned kMaxNodes = 63;

constexpr uint16_t make_node_id(unsigned physical_id)
{
    return uint16_t((kLocalBusNumber << kBusNumberShift) | (physical_id & kPhysicalIdMask));
}

constexpr unsigned physical_id_of(uint16_t node_id)
{
    return node_id & kPhysicalIdMask;
}

static_assert(make_node_id(0) == 0xFFC0);
static_assert(make_node_id(2) == 0xFFC2);

} // namespace fw
