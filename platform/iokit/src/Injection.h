#pragma once
// Failures injected into named calls by tests (<IOKit/ZelkIOKitTesting.h>).

#include <IOKit/IOReturn.h>

namespace iokit {

// kIOReturnSuccess unless a test injected a failure for `call`.
IOReturn injected_result(const char* call);

} // namespace iokit
