/*
 * Keeps a simulated register window as an array of 32-bit quadlets, each with its own writable
 * flag, and serves it two ways: typed accessors for the simulator's own code and big-endian byte
 * transfers for the wire. The typed accessors go through index_of, which asserts quadlet alignment
 * and range, and they ignore the writable flags. set_access sets those flags, and write_wire is
 * the only method that checks them. Text fields are stored through pack_text and read back through
 * unpack_text, so byte order inside a quadlet follows the packing, not the wire.
 */
#include <sim/mixer/SornRegisterSpace.h>

#include <sim/mixer/TextPacking.h>

#include "SimAssert.h"

#include <vector>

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

// Both start and length must be multiples of 4, so a 6-byte transfer at offset 8 fails even though
// it starts aligned.
bool quadlet_aligned(uint64_t byte_offset, size_t len)
{
    return byte_offset % 4 == 0 && len % 4 == 0;
}

} // namespace

SornRegisterSpace::SornRegisterSpace() = default;

uint32_t SornRegisterSpace::index_of(uint32_t byte_offset)
{
    SIM_ASSERT(byte_offset % 4 == 0);
    SIM_ASSERT(byte_offset / 4 < kQuadlets);
    return byte_offset / 4;
}

uint32_t SornRegisterSpace::quadlet(uint32_t byte_offset) const
{
    return m_values[index_of(byte_offset)];
}

void SornRegisterSpace::set_quadlet(uint32_t byte_offset, uint32_t value)
{
    m_values[index_of(byte_offset)] = value;
}

uint64_t SornRegisterSpace::octlet(uint32_t byte_offset) const
{
    // The quadlet at the lower offset holds the high 32 bits: quadlets 0x1 at offset 8 and 0x2 at
    // offset 12 read as 0x0000000100000002.
    return (uint64_t(quadlet(byte_offset)) << 32) | quadlet(byte_offset + 4);
}

void SornRegisterSpace::set_octlet(uint32_t byte_offset, uint64_t value)
{
    set_quadlet(byte_offset, uint32_t(value >> 32));
    set_quadlet(byte_offset + 4, uint32_t(value));
}

std::string SornRegisterSpace::text(uint32_t byte_offset, uint32_t field_bytes) const
{
    SIM_ASSERT(field_bytes % 4 == 0 && contains(byte_offset, field_bytes));
    return unpack_text(&m_values[index_of(byte_offset)], field_bytes / 4);
}

void SornRegisterSpace::set_text(uint32_t byte_offset, uint32_t field_bytes, std::string_view text)
{
    SIM_ASSERT(field_bytes % 4 == 0 && contains(byte_offset, field_bytes));
    // pack_text returns exactly field_bytes / 4 quadlets, zero-padded, so every quadlet of the
    // field is rewritten and a shorter text leaves no tail of the old one.
    const std::vector<uint32_t> packed = pack_text(text, field_bytes / 4);
    for (size_t i = 0; i < packed.size(); ++i)
        set_quadlet(byte_offset + uint32_t(4 * i), packed[i]);
}

void SornRegisterSpace::set_access(uint32_t byte_offset, uint32_t bytes, Access access)
{
    SIM_ASSERT(quadlet_aligned(byte_offset, bytes) && contains(byte_offset, bytes));
    for (uint32_t offset = byte_offset; offset < byte_offset + bytes; offset += 4)
        m_writable[index_of(offset)] = access == Access::writable;
}

bool SornRegisterSpace::writable(uint32_t byte_offset) const
{
    return m_writable[index_of(byte_offset)];
}

bool SornRegisterSpace::contains(uint64_t byte_offset, size_t len)
{
    // Compares len against the window size minus the offset instead of adding offset and len, so a
    // huge len cannot wrap around and pass.
    return byte_offset <= sorn::kRegisterWindowBytes && len <= sorn::kRegisterWindowBytes - byte_offset;
}

fw::RCode SornRegisterSpace::read_wire(uint32_t byte_offset, uint8_t* data, size_t len) const
{
    SIM_ASSERT(contains(byte_offset, len));
    // Misaligned transfers are answered with type_error rather than asserted, since their offsets
    // and lengths come from the wire.
    if (!quadlet_aligned(byte_offset, len))
        return fw::RCode::type_error;
    for (size_t i = 0; i < len; i += 4)
        store_big_endian(m_values[(byte_offset + i) / 4], data + i);
    return fw::RCode::complete;
}

fw::RCode SornRegisterSpace::write_wire(uint32_t byte_offset, const uint8_t* data, size_t len)
{
    SIM_ASSERT(contains(byte_offset, len));
    if (!quadlet_aligned(byte_offset, len))
        return fw::RCode::type_error;
    // Every target quadlet is checked before any is written, so a write that touches one read-only
    // quadlet leaves the whole range unchanged.
    for (size_t i = 0; i < len; i += 4) {
        if (!m_writable[(byte_offset + i) / 4])
            return fw::RCode::type_error;
    }
    for (size_t i = 0; i < len; i += 4)
        m_values[(byte_offset + i) / 4] = load_big_endian(data + i);
    return fw::RCode::complete;
}

} // namespace sim
