/*
 * Implements numbers for the two integer types handled here: both are stored widened to int64_t,
 * together with the type they were made with.
 */
#include "Object.h"

#include <CoreFoundation/CFNumber.h>

#include <cstring>

struct ZelkCFNumber final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeNumber;

    ZelkCFNumber(CFNumberType type, int64_t value) : m_type(type), m_value(value) { }

    CFTypeID type_id() const override { return kTypeId; }
    // Numbers compare by value, whatever type they were made with.
    bool equals(const cf::Object& other) const override
    {
        return m_value == static_cast<const ZelkCFNumber&>(other).m_value;
    }
    // Hashing the widened value keeps the hash consistent with equality by value alone.
    CFHashCode hash() const override { return CFHashCode(m_value); }

    const CFNumberType m_type;
    const int64_t m_value;
};

CFTypeID CFNumberGetTypeID(void)
{
    return cf::kTypeNumber;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    // valuePtr must point at a value of the size that theType names.
    assert(valuePtr);
    switch (theType) {
    case kCFNumberSInt32Type: {
        int32_t value;
        std::memcpy(&value, valuePtr, sizeof value);
        return new ZelkCFNumber(theType, value);
    }
    case kCFNumberSInt64Type: {
        int64_t value;
        std::memcpy(&value, valuePtr, sizeof value);
        return new ZelkCFNumber(theType, value);
    }
    // Any other number type yields no object.
    default:
        return nullptr;
    }
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    return cf::as<ZelkCFNumber>(number)->m_type;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    assert(valuePtr);
    int64_t value = cf::as<ZelkCFNumber>(number)->m_value;
    switch (theType) {
    case kCFNumberSInt32Type: {
        // Truncates to the low 32 bits through unsigned casts, and the result reports whether the
        // value fit: 4294967296 gives 0 and false, while -1 gives -1 and true.
        int32_t narrow = int32_t(uint32_t(uint64_t(value)));
        std::memcpy(valuePtr, &narrow, sizeof narrow);
        return narrow == value;
    }
    case kCFNumberSInt64Type:
        std::memcpy(valuePtr, &value, sizeof value);
        return true;
    // Any other requested type writes nothing and reports false.
    default:
        return false;
    }
}
