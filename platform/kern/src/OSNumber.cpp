#include <libkern/c++/OSNumber.h>

OSDefineMetaClassAndStructors(OSNumber, OSObject)

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned int numberOfBits)
{
    // Widths outside 1 to 64 bits give nullptr.
    if (numberOfBits == 0 || numberOfBits > 64)
        return nullptr;
    OSNumber* n = new OSNumber;
    n->m_bits = numberOfBits;
    // The value is masked to the width: 0x1FF with 8 bits stores 0xFF. A width of 64 skips the
    // mask, since shifting by 64 is undefined.
    n->m_value = numberOfBits == 64 ? value : value & ((1ULL << numberOfBits) - 1);
    return n;
}

bool OSNumber::isEqualTo(const OSNumber* other) const
{
    // Only values are compared, not widths: 5 in 8 bits equals 5 in 32 bits.
    return other && m_value == other->m_value;
}

bool OSNumber::isEqualTo(const OSMetaClassBase* other) const
{
    return isEqualTo(OSDynamicCast(OSNumber, other));
}
