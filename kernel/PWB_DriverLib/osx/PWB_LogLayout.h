#pragma once

// The records the kernel log client shares with the outside driver log service. Layouts are
// fixed byte for byte (host byte order); the service owns the log states and their entry rings
// and lends them to the client for as long as the client holds the service.

#include <cstddef>
#include <cstdint>

// Protocol constants of the driver log service.
constexpr uint32_t kPWBProtocolVersion = 0x3005;
constexpr uint32_t kPWBServiceMessageType = 0x4B2E6F19;

// IOKit class name under which the log service registers; the client matches it by name.
constexpr const char* kPWBServiceClassName = "PWBDriverLogService";

// Requests the kernel client sends through the service's message handler.
constexpr uint32_t kPWBRequestVersion = 0;  // no input; 16-byte reply starting with kPWBProtocolVersion
constexpr uint32_t kPWBRequestLogState = 1; // 4-byte channel tag in; 8-byte log state address out

// The service's failure answer for a request when no service is held.
constexpr uint32_t kPWBNoServiceResult = 0xFFFFFFFF;

namespace krel {

// One slot of a channel's entry ring. `category` is written last and reads 0 while the entry is
// being written, so a reader skips incomplete entries.
struct PWB_LogEntry {
    uint32_t messageId;
    volatile uint32_t category;
    uint64_t timeNs; // nanoseconds of system uptime at the log call
    int64_t args[4];
};
static_assert(sizeof(PWB_LogEntry) == 48);
static_assert(offsetof(PWB_LogEntry, messageId) == 0);
static_assert(offsetof(PWB_LogEntry, category) == 4);
static_assert(offsetof(PWB_LogEntry, timeNs) == 8);
static_assert(offsetof(PWB_LogEntry, args) == 16);

// One channel's state, owned by the service. The words from `writeCount` on are changed
// concurrently by every client and by the service, always with atomic operations or single
// aligned stores.
struct PWB_LogState {
    uint8_t serviceOwned[64];
    uint64_t entries;  // kernel address of PWB_LogEntry[indexMask + 1]
    uint8_t reserved72[4];
    uint32_t indexMask; // ring entries minus 1
    volatile uint32_t writeCount;
    volatile uint32_t enableFlags;
    volatile uint32_t triggerMask;
    volatile uint32_t triggerCountdown;
};
static_assert(sizeof(PWB_LogState) == 96);
static_assert(offsetof(PWB_LogState, entries) == 64);
static_assert(offsetof(PWB_LogState, indexMask) == 76);
static_assert(offsetof(PWB_LogState, writeCount) == 80);
static_assert(offsetof(PWB_LogState, enableFlags) == 84);
static_assert(offsetof(PWB_LogState, triggerMask) == 88);
static_assert(offsetof(PWB_LogState, triggerCountdown) == 92);

// The request block handed to the service with kPWBServiceMessageType; zero-filled, then the
// fields below. Pointers are kernel addresses.
struct PWB_IoRequest {
    uint32_t version; // kPWBProtocolVersion
    uint32_t request;
    uint8_t zero8[40];
    uint64_t input;
    uint32_t inputLength;
    uint8_t zero60[28];
    uint64_t output;
    uint32_t outputLength;
    uint8_t zero100[148];
};
static_assert(sizeof(PWB_IoRequest) == 248);
static_assert(offsetof(PWB_IoRequest, request) == 4);
static_assert(offsetof(PWB_IoRequest, input) == 48);
static_assert(offsetof(PWB_IoRequest, inputLength) == 56);
static_assert(offsetof(PWB_IoRequest, output) == 88);
static_assert(offsetof(PWB_IoRequest, outputLength) == 96);

} // namespace krel
