#pragma once

#include <CoreFoundation/CFString.h>

#include <optional>
#include <string>

namespace coremidi {

// The UTF-8 text of a CoreFoundation string; nullopt for NULL.
std::optional<std::string> text_of(CFStringRef string);

// A new string the caller releases.
CFStringRef make_string(const std::string& text);

} // namespace coremidi
