/*
 * Implements immutable byte data: the bytes are copied at creation, compared by content and hashed
 * as a byte string, so data that compare equal also hash alike.
 */
#include "Object.h"

#include <CoreFoundation/CFData.h>

#include <cstring>
#include <string_view>
#include <vector>

struct ZelkCFData final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeData;

    explicit ZelkCFData(std::vector<UInt8> bytes) : m_bytes(std::move(bytes)) { }

    CFTypeID type_id() const override { return kTypeId; }
    bool equals(const cf::Object& other) const override
    {
        return m_bytes == static_cast<const ZelkCFData&>(other).m_bytes;
    }
    CFHashCode hash() const override
    {
        // Viewing the bytes as a string_view reuses the standard string hash over exactly
        // m_bytes.size() bytes, embedded zeros included.
        return CFHashCode(std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size())));
    }

    const std::vector<UInt8> m_bytes;
};

CFTypeID CFDataGetTypeID(void)
{
    return cf::kTypeData;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    // A negative length yields no object; bytes may be null only when length is zero.
    if (length < 0)
        return nullptr;
    assert(bytes || length == 0);
    // Zero length skips the copy, so a null pointer is never used as a range.
    return new ZelkCFData(length ? std::vector<UInt8>(bytes, bytes + length) : std::vector<UInt8>());
}

CFIndex CFDataGetLength(CFDataRef theData)
{
    return CFIndex(cf::as<ZelkCFData>(theData)->m_bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef theData)
{
    return cf::as<ZelkCFData>(theData)->m_bytes.data();
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer)
{
    const std::vector<UInt8>& bytes = cf::as<ZelkCFData>(theData)->m_bytes;
    assert(range.location >= 0 && range.length >= 0);
    assert(size_t(range.location) + size_t(range.length) <= bytes.size());
    // An empty range copies nothing and leaves buffer untouched.
    if (range.length > 0)
        std::memcpy(buffer, bytes.data() + range.location, size_t(range.length));
}
