#pragma once
// The register window of a simulated SORN chip: 4 KiB of quadlets kept in host order, with a
// per-quadlet mark of what the host may write. It knows byte order and bounds, nothing of what
// the registers mean (SornMixer gives them behaviour; RegisterLayout fills them).
//
// Not thread-safe: owned by one SornMixer and used on the bus thread.

#include <sim/mixer/SornRegisterMap.h>

#include <firewire/NodeDevice.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

class SornRegisterSpace {
public:
    static constexpr uint32_t kQuadlets = sorn::kRegisterWindowBytes / 4;

    SornRegisterSpace();

    // --- Host-order access for the device model and tests (byte offsets, quadlet-aligned) ---

    uint32_t quadlet(uint32_t byte_offset) const;
    void set_quadlet(uint32_t byte_offset, uint32_t value);
    // Two quadlets, high quadlet first.
    uint64_t octlet(uint32_t byte_offset) const;
    void set_octlet(uint32_t byte_offset, uint64_t value);
    // Packed text of a field of `field_bytes` (a multiple of 4).
    std::string text(uint32_t byte_offset, uint32_t field_bytes) const;
    void set_text(uint32_t byte_offset, uint32_t field_bytes, std::string_view text);

    // Marks quadlets as writable (or not) by block writes from the bus. Nothing is writable at
    // first.
    enum class Access { read_only, writable };
    void set_access(uint32_t byte_offset, uint32_t bytes, Access access);
    bool writable(uint32_t byte_offset) const;

    // --- Wire access (big-endian quadlets), as a bus request sees the window ---

    // Whether [byte_offset, byte_offset + len) lies inside the window.
    static bool contains(uint64_t byte_offset, size_t len);

    // Requests must be whole, aligned quadlets (type_error otherwise). The caller has checked
    // `contains`. A write that touches a read-only quadlet writes nothing (type_error).
    fw::RCode read_wire(uint32_t byte_offset, uint8_t* data, size_t len) const;
    fw::RCode write_wire(uint32_t byte_offset, const uint8_t* data, size_t len);

private:
    static uint32_t index_of(uint32_t byte_offset);

    std::array<uint32_t, kQuadlets> m_values {};
    std::array<bool, kQuadlets> m_writable {};
};

} // namespace sim
