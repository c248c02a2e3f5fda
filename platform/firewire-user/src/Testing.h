#pragma once
// Injected results and call counters behind ZelkFireWireLibTesting.h.

#include <IOKit/IOReturn.h>

#include <optional>

namespace fwuser {

// Counts one call of `call` and answers its injected result, if one is pending.
std::optional<IOReturn> count_call(const char* call);

} // namespace fwuser
