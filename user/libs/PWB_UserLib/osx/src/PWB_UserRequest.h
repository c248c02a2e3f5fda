#pragma once

// The library's one way to the log service, private to PWB_UserLib.

#include <IOKit/IOReturn.h>

#include <cstdint>

namespace krel::user_log {

// One request on the open connection (kIOReturnError without one). A given output is zeroed
// first (outputLength bytes).
// - kPWBRequestMapLogState / kPWBRequestUnmapLogState: input is a channel tag ("STND" or
//   "REAL", else kIOReturnError); map writes the 8-byte mapped address of the channel's log
//   state into the output. A mapping too short to hold the enable word is given back and
//   refused (kIOReturnVMError).
// - Any other request: a structure method with the request number as selector.
// Map and unmap run under the open/close lock only; other requests from any thread.
IOReturn sendIoRequest(uint32_t request, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength);

} // namespace krel::user_log
