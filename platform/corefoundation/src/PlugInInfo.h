#pragma once

#include "Uuid.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cf {

// The contents of a plug-in bundle's Info.txt (format in CFPlugIn.h).
struct PlugInInfo {
    struct Factory {
        UuidBytes id;
        std::string function;
    };
    struct Type {
        UuidBytes type;
        UuidBytes factory;
    };

    std::string library;
    std::vector<Factory> factories;
    std::vector<Type> types;
};

// nullopt for a malformed text: no library line or more than one, an absolute library path,
// an unknown keyword, a wrong number of fields, a bad UUID, a factory listed twice, a type
// naming a factory that has no factory line, or the same type and factory listed twice.
std::optional<PlugInInfo> parse_plugin_info(std::string_view text);

} // namespace cf
