/*
 * Implements the CFString calls over an immutable UTF-8 std::string. Only the UTF-8 and ASCII
 * encodings are accepted, and text that does not fit the requested one is rejected. Comparison
 * works byte by byte with optional ASCII-only case folding, and lengths are counted in UTF-16
 * units. Constant strings are interned in a mutex-guarded table, so each distinct text yields one
 * immortal object.
 */
#include "String.h"

#include "Utf8.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>

bool ZelkCFString::equals(const cf::Object& other) const
{
    return m_utf8 == static_cast<const ZelkCFString&>(other).m_utf8;
}

CFHashCode ZelkCFString::hash() const
{
    return CFHashCode(std::hash<std::string>()(m_utf8));
}

namespace cf {

ZelkCFString* make_string(std::string utf8)
{
    return new ZelkCFString(std::move(utf8));
}

} // namespace cf

namespace {

bool is_supported(CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingUTF8 || encoding == kCFStringEncodingASCII;
}

bool fits_encoding(const std::string& text, CFStringEncoding encoding)
{
    return encoding == kCFStringEncodingUTF8 ? cf::utf8::is_valid(text) : cf::utf8::is_ascii(text);
}

char fold_case(char c)
{
    // Folds only ASCII capitals; bytes of multi-byte characters pass unchanged, so
    // case-insensitive comparison ignores case only for A to Z.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

} // namespace

CFTypeID CFStringGetTypeID(void)
{
    return cf::kTypeString;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
{
    assert(cStr);
    std::string text(cStr);
    if (!is_supported(encoding) || !fits_encoding(text, encoding))
        return nullptr;
    return cf::make_string(std::move(text));
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const std::string& text = cf::string_of(theString);
    if (!is_supported(encoding) || !fits_encoding(text, encoding))
        return false;
    // The buffer needs room for the terminating NUL: "abc" needs a bufferSize of at least 4.
    if (bufferSize <= 0 || size_t(bufferSize) < text.size() + 1)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

CFIndex CFStringGetLength(CFStringRef theString)
{
    return CFIndex(cf::utf8::utf16_length(cf::string_of(theString)));
}

// Byte order of UTF-8 is code-point order, so comparing bytes compares characters.
CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFStringCompareFlags compareOptions)
{
    const std::string& a = cf::string_of(theString1);
    const std::string& b = cf::string_of(theString2);
    const bool fold = (compareOptions & kCFCompareCaseInsensitive) != 0;
    size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
        uint8_t x = uint8_t(fold ? fold_case(a[i]) : a[i]);
        uint8_t y = uint8_t(fold ? fold_case(b[i]) : b[i]);
        if (x != y)
            return x < y ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (a.size() == b.size())
        return kCFCompareEqualTo;
    // With an equal common prefix the shorter string sorts first, so "ab" is less than "abc".
    return a.size() < b.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

// Constant strings live in a table that is never freed, so they stay valid during static
// destruction too.
CFStringRef ZelkCFStringMakeConstant(const char* cStr)
{
    struct Table {
        std::mutex mutex;
        std::unordered_map<std::string, ZelkCFString*> strings;
    };
    static Table* table = new Table;

    assert(cStr);
    std::string text(cStr);
    assert(cf::utf8::is_valid(text));
    std::lock_guard<std::mutex> lock(table->mutex);
    // A null placeholder is inserted first, so one lookup both finds an existing entry and
    // reserves the slot; repeated calls with the same text return the same object.
    auto [it, inserted] = table->strings.try_emplace(text, nullptr);
    if (inserted) {
        it->second = cf::make_string(std::move(text));
        it->second->make_immortal();
    }
    return it->second;
}
