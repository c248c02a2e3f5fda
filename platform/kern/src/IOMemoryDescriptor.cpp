/*
 * Describes a caller-owned byte range by address and length without copying it; reads and writes
 * are clamped to that range, and prepare and complete succeed without doing anything.
 */
#include <IOKit/IOMemoryDescriptor.h>

#include <cstring>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount length, IODirection direction)
{
    if (!address || length == 0)
        return nullptr;
    IOMemoryDescriptor* md = OSTypeAlloc(IOMemoryDescriptor);
    md->m_address = address;
    md->m_length = length;
    md->m_direction = direction;
    return md;
}

void* IOMemoryDescriptor::getBytesNoCopy(IOByteCount offset, IOByteCount length) const
{
    // Testing length against m_length - offset, rather than adding offset and length, keeps the
    // sum from wrapping; with m_length 100, offset 90 and length 20 it returns null.
    if (offset > m_length || length > m_length - offset)
        return nullptr;
    return static_cast<UInt8*>(m_address) + offset;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount length) const
{
    if (!bytes || offset >= m_length)
        return 0;
    // Copies only what remains past offset: with m_length 100, offset 90 and length 50 it copies
    // and returns 10.
    IOByteCount n = length < m_length - offset ? length : m_length - offset;
    std::memcpy(bytes, static_cast<const UInt8*>(m_address) + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount length)
{
    if (!bytes || offset >= m_length)
        return 0;
    IOByteCount n = length < m_length - offset ? length : m_length - offset;
    std::memcpy(static_cast<UInt8*>(m_address) + offset, bytes, n);
    return n;
}

IOReturn IOMemoryDescriptor::prepare(IODirection)
{
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection)
{
    return kIOReturnSuccess;
}
