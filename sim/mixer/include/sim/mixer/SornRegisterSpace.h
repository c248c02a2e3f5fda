#pragma once
// The register window of a simulated SORN chip: 4 KiB of quadlets in a QuadletWindow (host-order
// values, a per-quadlet mark of what the host may write), plus the 64-bit owner-register access.
// It knows byte order and bounds, nothing of what the registers mean (SornMixer gives them
// behaviour; RegisterLayout fills them).
//
// Not thread-safe: owned by one SornMixer and used on the bus thread.

#include <sim/mixer/QuadletWindow.h>
#include <sim/mixer/SornRegisterMap.h>

#include <cstddef>
#include <cstdint>

namespace sim {

class SornRegisterSpace : public QuadletWindow {
public:
    static constexpr uint32_t kQuadlets = sorn::kRegisterWindowBytes / 4;

    SornRegisterSpace() : QuadletWindow(sorn::kRegisterWindowBytes) { }

    // Two quadlets, high quadlet first.
    uint64_t octlet(uint32_t byte_offset) const
    {
        return (uint64_t(quadlet(byte_offset)) << 32) | quadlet(byte_offset + 4);
    }
    void set_octlet(uint32_t byte_offset, uint64_t value)
    {
        set_quadlet(byte_offset, uint32_t(value >> 32));
        set_quadlet(byte_offset + 4, uint32_t(value));
    }

    // Whether [byte_offset, byte_offset + len) lies inside any register window (the size is
    // fixed, so no window is needed to ask).
    static bool contains(uint64_t byte_offset, size_t len)
    {
        return byte_offset <= sorn::kRegisterWindowBytes && len <= sorn::kRegisterWindowBytes - byte_offset;
    }
};

} // namespace sim
