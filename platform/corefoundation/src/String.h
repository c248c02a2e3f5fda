#pragma once

#include "Object.h"

#include <CoreFoundation/CFString.h>

#include <string>

struct ZelkCFString final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeString;

    explicit ZelkCFString(std::string utf8) : m_utf8(std::move(utf8)) { }

    CFTypeID type_id() const override { return kTypeId; }
    bool equals(const cf::Object& other) const override;
    CFHashCode hash() const override;

    const std::string m_utf8;
};

namespace cf {

// A new string (one reference for the caller) holding valid UTF-8 text.
ZelkCFString* make_string(std::string utf8);

inline const std::string& string_of(CFStringRef string)
{
    return as<ZelkCFString>(string)->m_utf8;
}

} // namespace cf
