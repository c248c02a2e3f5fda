#pragma once
// Immutable integer object of 8 to 64 bits. Two numbers are equal when their values are, whatever
// their widths (a matching dictionary's 32-bit value equals a provider's 64-bit property of the
// same value).

#include <libkern/c++/OSObject.h>

class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber);

public:
    // `numberOfBits` 1..64; the value is truncated to it.
    static OSNumber* withNumber(unsigned long long value, unsigned int numberOfBits);

    unsigned int numberOfBits() const { return m_bits; }
    unsigned int numberOfBytes() const { return (m_bits + 7) / 8; }
    UInt8 unsigned8BitValue() const { return static_cast<UInt8>(m_value); }
    UInt16 unsigned16BitValue() const { return static_cast<UInt16>(m_value); }
    UInt32 unsigned32BitValue() const { return static_cast<UInt32>(m_value); }
    UInt64 unsigned64BitValue() const { return m_value; }

    bool isEqualTo(const OSNumber* other) const;
    bool isEqualTo(const OSMetaClassBase* other) const override;

private:
    UInt64 m_value = 0;
    unsigned int m_bits = 64;
};
