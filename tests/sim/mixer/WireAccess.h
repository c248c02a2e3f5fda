/*
 * Helpers that let tests read and write a simulated mixer's registers through the device's block
 * read and write calls, the way a host would. Each call goes through register_address, and
 * quadlets are converted to and from big-endian bytes by to_wire and from_wire. Every request
 * carries kHostNodeId as the requesting node.
 */
#pragma once
// Bus-side access to a simulated mixer's register window, the way a host sees it: big-endian
// quadlets at 0xFFFF_E000_0000 + byte offset.

#include <sim/mixer/SornRegisterMap.h>

#include <firewire/NodeDevice.h>

#include <cstdint>
#include <vector>

namespace sim::test {

constexpr uint16_t kHostNodeId = 0xFFC0;

inline fw::Offset48 register_address(uint32_t byte_offset)
{
    // A byte offset of 0x28 becomes kRegisterBase + 0x28; the offset is not checked against the
    // size of the window.
    return sorn::kRegisterBase + byte_offset;
}

inline std::vector<uint8_t> to_wire(const std::vector<uint32_t>& quadlets)
{
    std::vector<uint8_t> bytes;
    for (uint32_t q : quadlets) {
        // Most significant byte first, so 0x11223344 goes out as 11 22 33 44.
        bytes.push_back(uint8_t(q >> 24));
        bytes.push_back(uint8_t(q >> 16));
        bytes.push_back(uint8_t(q >> 8));
        bytes.push_back(uint8_t(q));
    }
    return bytes;
}

inline std::vector<uint32_t> from_wire(const std::vector<uint8_t>& bytes)
{
    std::vector<uint32_t> quadlets;
    // The condition i + 3 < size drops any trailing bytes that do not make a whole quadlet, so 6
    // bytes give one quadlet.
    for (size_t i = 0; i + 3 < bytes.size(); i += 4)
        quadlets.push_back((uint32_t(bytes[i]) << 24) | (uint32_t(bytes[i + 1]) << 16) | (uint32_t(bytes[i + 2]) << 8)
                           | bytes[i + 3]);
    return quadlets;
}

// Reads `count` quadlets at `byte_offset`; fails the test on a bad response code.
inline std::vector<uint32_t> read_quadlets(fw::NodeDevice& device, uint32_t byte_offset, size_t count)
{
    std::vector<uint8_t> bytes(4 * count);
    const fw::RCode rcode = device.read_block(kHostNodeId, register_address(byte_offset), bytes.data(), bytes.size());
    // On any other response code the result is empty, which makes an ElementsAre comparison fail
    // on size.
    if (rcode != fw::RCode::complete)
        return {};
    return from_wire(bytes);
}

inline uint32_t read_quadlet(fw::NodeDevice& device, uint32_t byte_offset)
{
    const auto quadlets = read_quadlets(device, byte_offset, 1);
    // A failed read gives a fixed sentinel value instead of 0, so a zero register is not confused
    // with an unreadable one.
    return quadlets.empty() ? 0xDEADBEEF : quadlets[0];
}

inline fw::RCode write_quadlets(fw::NodeDevice& device, uint32_t byte_offset, const std::vector<uint32_t>& quadlets)
{
    const std::vector<uint8_t> bytes = to_wire(quadlets);
    return device.write_block(kHostNodeId, register_address(byte_offset), bytes.data(), bytes.size());
}

} // namespace sim::test
