#pragma once
// A window of quadlets kept in host order, of a size fixed at construction, with a per-quadlet
// mark of what the host may write: the storage of the firmware-loader and EAP windows. It knows
// byte order and bounds, nothing of what the quadlets mean.
//
// Byte data (image names, firmware and memory bytes, channel names) is packed four bytes to a
// quadlet, the first byte in bits 0-7 of the host-order value, so on the wire each group of four
// bytes appears reversed.
//
// Not thread-safe: owned by one window class of one SornMixer and used on the bus thread.

#include <firewire/NodeDevice.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class QuadletWindow {
public:
    explicit QuadletWindow(uint32_t bytes);

    uint32_t size_bytes() const { return uint32_t(4 * m_values.size()); }

    // --- Host-order access for the device model and tests (byte offsets, quadlet-aligned) ---

    uint32_t quadlet(uint32_t byte_offset) const;
    void set_quadlet(uint32_t byte_offset, uint32_t value);
    std::vector<uint32_t> quadlets(uint32_t byte_offset, uint32_t count) const;
    void set_quadlets(uint32_t byte_offset, const std::vector<uint32_t>& values);
    void fill(uint32_t byte_offset, uint32_t bytes, uint32_t value);

    // Byte data packed as described above; a last partial quadlet is padded with zeros.
    std::vector<uint8_t> bytes(uint32_t byte_offset, uint32_t count) const;
    void set_bytes(uint32_t byte_offset, const uint8_t* data, size_t count);
    // Text of a field of `field_bytes` (a multiple of 4), up to the first NUL.
    std::string text(uint32_t byte_offset, uint32_t field_bytes) const;
    void set_text(uint32_t byte_offset, uint32_t field_bytes, std::string_view text);

    // Nothing is writable by the bus at first.
    enum class Access { read_only, writable };
    void set_access(uint32_t byte_offset, uint32_t bytes, Access access);
    bool writable(uint32_t byte_offset) const;

    // --- Wire access (big-endian quadlets), as a bus request sees the window ---

    // Whether [byte_offset, byte_offset + len) lies inside the window.
    bool contains(uint64_t byte_offset, size_t len) const;

    // Requests must be whole, aligned quadlets (type_error otherwise). The caller has checked
    // `contains`. A write that touches a read-only quadlet writes nothing (type_error).
    fw::RCode read_wire(uint32_t byte_offset, uint8_t* data, size_t len) const;
    fw::RCode write_wire(uint32_t byte_offset, const uint8_t* data, size_t len);

private:
    uint32_t index_of(uint32_t byte_offset) const;

    std::vector<uint32_t> m_values;
    std::vector<bool> m_writable;
};

// Whether a request of `len` bytes at `offset` lies wholly in the window at `base`; the byte
// offset inside it when it does.
bool window_offset(fw::Offset48 base, const QuadletWindow& window, fw::Offset48 offset, size_t len,
                   uint32_t& byte_offset);

} // namespace sim
