#pragma once
// Describes a range of kernel memory the caller owns, for transfers (FireWire commands) and for
// lending to clients. The descriptor does not own or copy the memory.

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor);

public:
    // Retained for the caller; null for a null address or zero length.
    static IOMemoryDescriptor* withAddress(void* address, IOByteCount length, IODirection direction);

    IOByteCount getLength() const { return m_length; }
    IODirection getDirection() const { return m_direction; }
    void* getBytesNoCopy() const { return m_address; }
    // Null when [offset, offset + length) is outside the range.
    void* getBytesNoCopy(IOByteCount offset, IOByteCount length) const;

    // Copy between the described memory and `bytes`, clipped to the range; return bytes copied.
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length) const;
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);

    // Wiring is not needed here; kept for callers written for the original platform.
    IOReturn prepare(IODirection forDirection = kIODirectionNone);
    IOReturn complete(IODirection forDirection = kIODirectionNone);

private:
    void* m_address = nullptr;
    IOByteCount m_length = 0;
    IODirection m_direction = kIODirectionNone;
};
