#pragma once

// How a simulated driver log service behaves. Apart from the service's header so that user-space
// tests, which must not see the kernel's IOKit headers, can describe the service they want.

#include <cstdint>

namespace zelk::sim {

// Behaviour knobs; all zero is a well-behaved service with 1024-entry rings.
struct LogServiceOptions {
    uint32_t ring_entries = 0;             // power of two; 0 means 1024
    uint32_t protocol_version_reply = 0;   // the version request's answer; 0 means 0x3005
    bool fail_version_request = false;     // request 0 returns kIOReturnError
    uint32_t refuse_log_state_tag = 0;     // request 1 for this tag returns kIOReturnError
    uint32_t null_log_state_tag = 0;       // request 1 for this tag answers address 0
    // User clients: the version method fails with kIOReturnNotReady when fail_version_request is
    // set, and mapping the state of refuse_log_state_tag fails with kIOReturnError.
    uint32_t log_state_map_bytes = 0;      // bytes of a state a user mapping covers; 0 means all 96
};

} // namespace zelk::sim
