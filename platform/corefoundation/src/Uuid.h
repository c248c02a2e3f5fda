#pragma once

#include "Object.h"

#include <CoreFoundation/CFUUID.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace cf {

using UuidBytes = std::array<uint8_t, 16>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", hex digits in either case.
std::optional<UuidBytes> parse_uuid(std::string_view text);
std::string format_uuid(const UuidBytes& bytes);

// The unique UUID object for bytes, with one reference for the caller.
CFUUIDRef make_uuid(const UuidBytes& bytes);

UuidBytes bytes_of(CFUUIDRef uuid);

} // namespace cf
