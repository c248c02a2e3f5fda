/*
 * Keeps one shared object per distinct UUID value in a process-wide table guarded by a mutex.
 * make_uuid returns the existing object when it can still be retained, and otherwise puts a new
 * one in its slot. An object whose last reference goes removes its own entry only if the slot
 * still points to it, so a replacement made meanwhile stays. Parsing and formatting convert
 * between the 16 bytes and dashed hexadecimal text, and constant UUIDs are made immortal so they
 * stay valid during static destruction.
 */
#include "Uuid.h"

#include "String.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

struct BytesHash {
    size_t operator()(const cf::UuidBytes& bytes) const
    {
        // Hashes the 16 raw bytes as a string view, so equal byte arrays give equal hashes.
        return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};

// Every live UUID object, by its bytes. Never freed, so that constant UUIDs stay valid during
// static destruction.
struct UuidTable {
    std::mutex mutex;
    std::unordered_map<cf::UuidBytes, ZelkCFUUID*, BytesHash> uuids;
};

UuidTable& table()
{
    static UuidTable* table = new UuidTable;
    return *table;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

struct ZelkCFUUID final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeUuid;

    explicit ZelkCFUUID(const cf::UuidBytes& bytes) : m_bytes(bytes) { }

    CFTypeID type_id() const override { return kTypeId; }
    // Equal UUIDs are normally one object; the bytes decide while a dying one is replaced.
    bool equals(const cf::Object& other) const override
    {
        return m_bytes == static_cast<const ZelkCFUUID&>(other).m_bytes;
    }
    CFHashCode hash() const override { return CFHashCode(BytesHash()(m_bytes)); }

    const cf::UuidBytes m_bytes;

protected:
    // Leaves the table unless a newer object for the same bytes has already taken the slot.
    void last_reference_released() override
    {
        {
            UuidTable& uuids = table();
            std::lock_guard<std::mutex> lock(uuids.mutex);
            auto it = uuids.uuids.find(m_bytes);
            if (it != uuids.uuids.end() && it->second == this)
                uuids.uuids.erase(it);
        }
        delete this;
    }
};

namespace cf {

std::optional<UuidBytes> parse_uuid(std::string_view text)
{
    static constexpr size_t kLength = 36;
    if (text.size() != kLength)
        return std::nullopt;
    UuidBytes bytes {};
    size_t nibble = 0;
    for (size_t i = 0; i < kLength; ++i) {
        // Dashes sit at text positions 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12 hex
        // digits.
        bool dash_here = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash_here) {
            if (text[i] != '-')
                return std::nullopt;
            continue;
        }
        int value = hex_value(text[i]);
        if (value < 0)
            return std::nullopt;
        // Even nibble counts fill the high half of a byte and odd ones the low half, so text
        // starting "1A" yields a first byte of 0x1A.
        bytes[nibble / 2] = uint8_t(bytes[nibble / 2] | (nibble % 2 ? value : value << 4));
        ++nibble;
    }
    return bytes;
}

std::string format_uuid(const UuidBytes& bytes)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // A dash before bytes 4, 6, 8 and 10 reproduces the 8-4-4-4-12 digit layout that
        // parse_uuid accepts, written in upper-case digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

CFUUIDRef make_uuid(const UuidBytes& bytes)
{
    UuidTable& uuids = table();
    std::lock_guard<std::mutex> lock(uuids.mutex);
    ZelkCFUUID*& slot = uuids.uuids[bytes];
    // try_retain fails for an object already losing its last reference. The slot is then
    // overwritten, and that object's release hook sees it no longer owns the slot.
    if (slot && slot->try_retain())
        return slot;
    slot = new ZelkCFUUID(bytes);
    return slot;
}

UuidBytes bytes_of(CFUUIDRef uuid)
{
    return as<ZelkCFUUID>(uuid)->m_bytes;
}

} // namespace cf

CFTypeID CFUUIDGetTypeID(void)
{
    return cf::kTypeUuid;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 byte0, UInt8 byte1, UInt8 byte2, UInt8 byte3,
    UInt8 byte4, UInt8 byte5, UInt8 byte6, UInt8 byte7, UInt8 byte8, UInt8 byte9, UInt8 byte10, UInt8 byte11,
    UInt8 byte12, UInt8 byte13, UInt8 byte14, UInt8 byte15)
{
    CFUUIDRef uuid = cf::make_uuid({ byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7, byte8, byte9, byte10,
        byte11, byte12, byte13, byte14, byte15 });
    // The reference make_uuid gave stays with the object, which from now on never goes.
    cf::object_of(uuid)->make_immortal();
    return uuid;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes)
{
    cf::UuidBytes raw;
    static_assert(sizeof bytes == sizeof raw);
    // The static_assert makes the byte-for-byte copy fill raw exactly, with nothing left over and
    // no overrun.
    std::memcpy(raw.data(), &bytes, sizeof bytes);
    return cf::make_uuid(raw);
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr)
{
    auto bytes = cf::parse_uuid(cf::string_of(uuidStr));
    return bytes ? cf::make_uuid(*bytes) : nullptr;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid)
{
    return cf::make_string(cf::format_uuid(cf::bytes_of(uuid)));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    cf::UuidBytes raw = cf::bytes_of(uuid);
    CFUUIDBytes bytes;
    std::memcpy(&bytes, raw.data(), sizeof bytes);
    return bytes;
}
