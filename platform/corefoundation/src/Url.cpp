/*
 * Converts between file-system path bytes and URL objects that store the path as text.
 */
#include "Url.h"

#include <cstring>

CFTypeID CFURLGetTypeID(void)
{
    return cf::kTypeUrl;
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
    Boolean isDirectory)
{
    if (!buffer || bufLen <= 0)
        return nullptr;
    std::string path(reinterpret_cast<const char*>(buffer), size_t(bufLen));
    // A NUL ends the path, as it would for the file system.
    path.resize(std::strlen(path.c_str()));
    // A buffer whose first byte is NUL truncates to an empty path, so no URL is made.
    if (path.empty())
        return nullptr;
    return new ZelkCFURL(std::move(path), isDirectory);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen)
{
    const std::string& path = cf::as<ZelkCFURL>(url)->m_path;
    // As with the string call, the copy includes the NUL, so a path of n bytes needs a maxBufLen
    // of n + 1.
    if (maxBufLen <= 0 || size_t(maxBufLen) < path.size() + 1)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}
