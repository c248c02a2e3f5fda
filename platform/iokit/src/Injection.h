#pragma once
// Failures injected into named calls by tests (<IOKit/ZelkIOKitTesting.h>).

#include <IOKit/IOReturn.h>

#include <cstdint>

namespace iokit {

// kIOReturnSuccess unless a test injected a failure for `call`.
IOReturn injected_result(const char* call);
// kIOReturnSuccess unless a test injected a failure for external method `selector`.
IOReturn injected_method_result(uint32_t selector);

} // namespace iokit
