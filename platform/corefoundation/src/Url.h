/*
 * Declares the URL object, which holds a file-system path and a directory flag.
 */
#pragma once

#include "Object.h"

#include <CoreFoundation/CFURL.h>

#include <string>

struct ZelkCFURL final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeUrl;

    ZelkCFURL(std::string path, bool is_directory) : m_path(std::move(path)), m_is_directory(is_directory) { }

    CFTypeID type_id() const override { return kTypeId; }
    /* Equality and hash use the path alone, so two URLs differing only in m_is_directory compare
       equal. */
    bool equals(const cf::Object& other) const override
    {
        return m_path == static_cast<const ZelkCFURL&>(other).m_path;
    }
    CFHashCode hash() const override { return CFHashCode(std::hash<std::string>()(m_path)); }

    const std::string m_path;
    const bool m_is_directory;
};
