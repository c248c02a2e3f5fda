/*
 * Models a device address window as host-order 32-bit quadlets, each with its own writable flag;
 * every quadlet starts at zero and read-only. Simulator code uses the quadlet, byte and text
 * helpers, which assert alignment and bounds and ignore the writable flags. The bus goes through
 * read_wire and write_wire instead, which convert to big-endian and turn misaligned or read-only
 * accesses into response codes. window_offset maps a 48-bit bus address onto a window placed at a
 * given base.
 */
#include <sim/mixer/QuadletWindow.h>

#include <sim/mixer/TextPacking.h>

#include "SimAssert.h"

namespace sim {

namespace {

uint32_t load_big_endian(const uint8_t* bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
}

void store_big_endian(uint32_t value, uint8_t* bytes)
{
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

bool quadlet_aligned(uint64_t byte_offset, size_t len)
{
    return byte_offset % 4 == 0 && len % 4 == 0;
}

} // namespace

QuadletWindow::QuadletWindow(uint32_t bytes)
    : m_values(bytes / 4, 0)
    , m_writable(bytes / 4, false)
{
    SIM_ASSERT(bytes % 4 == 0 && bytes > 0);
}

uint32_t QuadletWindow::index_of(uint32_t byte_offset) const
{
    SIM_ASSERT(byte_offset % 4 == 0);
    SIM_ASSERT(byte_offset / 4 < m_values.size());
    return byte_offset / 4;
}

uint32_t QuadletWindow::quadlet(uint32_t byte_offset) const
{
    return m_values[index_of(byte_offset)];
}

void QuadletWindow::set_quadlet(uint32_t byte_offset, uint32_t value)
{
    m_values[index_of(byte_offset)] = value;
}

std::vector<uint32_t> QuadletWindow::quadlets(uint32_t byte_offset, uint32_t count) const
{
    SIM_ASSERT(contains(byte_offset, 4 * size_t(count)));
    std::vector<uint32_t> values(count);
    for (uint32_t i = 0; i < count; ++i)
        values[i] = quadlet(byte_offset + 4 * i);
    return values;
}

void QuadletWindow::set_quadlets(uint32_t byte_offset, const std::vector<uint32_t>& values)
{
    SIM_ASSERT(contains(byte_offset, 4 * values.size()));
    for (size_t i = 0; i < values.size(); ++i)
        set_quadlet(byte_offset + uint32_t(4 * i), values[i]);
}

void QuadletWindow::fill(uint32_t byte_offset, uint32_t bytes, uint32_t value)
{
    SIM_ASSERT(quadlet_aligned(byte_offset, bytes) && contains(byte_offset, bytes));
    for (uint32_t offset = byte_offset; offset < byte_offset + bytes; offset += 4)
        set_quadlet(offset, value);
}

std::vector<uint8_t> QuadletWindow::bytes(uint32_t byte_offset, uint32_t count) const
{
    SIM_ASSERT(byte_offset % 4 == 0 && contains(byte_offset, count));
    std::vector<uint8_t> data(count);
    for (uint32_t i = 0; i < count; ++i)
        data[i] = uint8_t(quadlet(byte_offset + (i & ~3u)) >> (8 * (i & 3)));
    return data;
}

void QuadletWindow::set_bytes(uint32_t byte_offset, const uint8_t* data, size_t count)
{
    // The bound rounds count up to whole quadlets because the last quadlet is written in full: for
    // count 5 it is 8 bytes, and the quadlet at offset 4 gets data[4] in its low byte and zeros
    // above.
    SIM_ASSERT(byte_offset % 4 == 0 && contains(byte_offset, (count + 3) & ~size_t(3)));
    for (size_t i = 0; i < count; i += 4) {
        uint32_t value = 0;
        for (size_t b = 0; b < 4 && i + b < count; ++b)
            value |= uint32_t(data[i + b]) << (8 * b);
        set_quadlet(byte_offset + uint32_t(i), value);
    }
}

std::string QuadletWindow::text(uint32_t byte_offset, uint32_t field_bytes) const
{
    SIM_ASSERT(field_bytes % 4 == 0 && contains(byte_offset, field_bytes));
    return unpack_text(&m_values[index_of(byte_offset)], field_bytes / 4);
}

void QuadletWindow::set_text(uint32_t byte_offset, uint32_t field_bytes, std::string_view text)
{
    SIM_ASSERT(field_bytes % 4 == 0 && contains(byte_offset, field_bytes));
    set_quadlets(byte_offset, pack_text(text, field_bytes / 4));
}

void QuadletWindow::set_access(uint32_t byte_offset, uint32_t bytes, Access access)
{
    SIM_ASSERT(quadlet_aligned(byte_offset, bytes) && contains(byte_offset, bytes));
    for (uint32_t offset = byte_offset; offset < byte_offset + bytes; offset += 4)
        m_writable[index_of(offset)] = access == Access::writable;
}

bool QuadletWindow::writable(uint32_t byte_offset) const
{
    return m_writable[index_of(byte_offset)];
}

bool QuadletWindow::contains(uint64_t byte_offset, size_t len) const
{
    // Neither side can overflow: the offset is checked first, then len is compared with the room
    // left. In a 16-byte window, offset 12 with length 4 fits, length 8 does not, and offset 20
    // fails before the subtraction.
    return byte_offset <= size_bytes() && len <= size_bytes() - byte_offset;
}

fw::RCode QuadletWindow::read_wire(uint32_t byte_offset, uint8_t* data, size_t len) const
{
    // Callers must establish containment before passing a bus request here; only alignment becomes
    // a response code.
    SIM_ASSERT(contains(byte_offset, len));
    if (!quadlet_aligned(byte_offset, len))
        return fw::RCode::type_error;
    for (size_t i = 0; i < len; i += 4)
        store_big_endian(m_values[(byte_offset + i) / 4], data + i);
    return fw::RCode::complete;
}

fw::RCode QuadletWindow::write_wire(uint32_t byte_offset, const uint8_t* data, size_t len)
{
    SIM_ASSERT(contains(byte_offset, len));
    if (!quadlet_aligned(byte_offset, len))
        return fw::RCode::type_error;
    // Every target quadlet is checked before any is written, so a block touching one read-only
    // quadlet changes nothing.
    for (size_t i = 0; i < len; i += 4) {
        if (!m_writable[(byte_offset + i) / 4])
            return fw::RCode::type_error;
    }
    for (size_t i = 0; i < len; i += 4)
        m_values[(byte_offset + i) / 4] = load_big_endian(data + i);
    return fw::RCode::complete;
}

bool window_offset(fw::Offset48 base, const QuadletWindow& window, fw::Offset48 offset, size_t len,
                   uint32_t& byte_offset)
{
    // Testing offset against base first keeps the subtraction from wrapping; the cast is safe once
    // contains has bounded the difference by the window size.
    if (offset < base || !window.contains(offset - base, len))
        return false;
    byte_offset = uint32_t(offset - base);
    return true;
}

} // namespace sim
