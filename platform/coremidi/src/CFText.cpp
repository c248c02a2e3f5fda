#include "CFText.h"

#include <vector>

namespace coremidi {

std::optional<std::string> text_of(CFStringRef string)
{
    if (!string)
        return std::nullopt;
    // At most 3 UTF-8 bytes per UTF-16 unit, plus the NUL.
    std::vector<char> buffer(static_cast<size_t>(CFStringGetLength(string)) * 3 + 1);
    if (!CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        return std::nullopt;
    return std::string(buffer.data());
}

CFStringRef make_string(const std::string& text)
{
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

} // namespace coremidi
