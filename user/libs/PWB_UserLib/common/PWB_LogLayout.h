#pragma once

// The records both log clients (the kernel driver's PWB_DriverLib and the user-space
// PWB_UserLib) share with the outside driver log service. Layouts are fixed byte for byte (host
// byte order). The service owns the log states and their entry rings: it lends kernel clients
// the states' addresses and maps them into user clients' processes.
//
// Header only, with no platform includes, so the kernel and the user library can both use it.

#include <cstddef>
#include <cstdint>

// Protocol constants of the driver log service.
constexpr uint32_t kPWBProtocolVersion = 0x3005;
constexpr uint32_t kPWBServiceMessageType = 0x4B2E6F19;

// IOKit class name under which the log service registers; clients match it by name.
constexpr const char* kPWBServiceClassName = "PWBDriverLogService";

// Channel tags: the four characters "STND" and "REAL" read as a host-order uint32.
constexpr uint32_t kPWBTagStd = 0x444E5453;
constexpr uint32_t kPWBTagRlt = 0x4C414552;

// Requests. The kernel client sends 0 and 1 through the service's message handler; user clients
// send 0 and 10 as structure methods of a type-0 connection and map 2 / unmap 3 as memory types.
constexpr uint32_t kPWBRequestVersion = 0;       // no input; 16-byte reply starting with kPWBProtocolVersion
constexpr uint32_t kPWBRequestLogState = 1;      // 4-byte channel tag in; 8-byte log state address out
constexpr uint32_t kPWBRequestMapLogState = 2;   // channel tag in; 8-byte mapped address out
constexpr uint32_t kPWBRequestUnmapLogState = 3; // channel tag in
constexpr uint32_t kPWBRequestMessage = 10;      // one PWB_LogMessage in; 4-byte reply, ignored

// The user-client connection type and the memory types of each channel's log state.
constexpr uint32_t kPWBUserClientType = 0;
constexpr uint32_t kPWBMemoryTypeStd = 0x100;
constexpr uint32_t kPWBMemoryTypeRlt = 0x200;

// Reply sizes of the requests above.
constexpr uint32_t kPWBVersionReplyBytes = 16;
constexpr uint32_t kPWBMessageReplyBytes = 4;

// The kernel client's answer for a request when no service is held.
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
// aligned stores. User clients read `enableFlags` only.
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

// One message a user client posts (request 10). The service turns it into a PWB_LogEntry in
// the tagged channel's ring and fills in the time itself.
struct PWB_LogMessage {
    char tag[4]; // "STND" or "REAL"
    uint8_t unused4[4];
    uint32_t messageId;
    uint32_t category;
    uint64_t timeNs; // filled by the service
    int64_t args[4];
};
static_assert(sizeof(PWB_LogMessage) == 56);
static_assert(offsetof(PWB_LogMessage, messageId) == 8);
static_assert(offsetof(PWB_LogMessage, category) == 12);
static_assert(offsetof(PWB_LogMessage, timeNs) == 16);
static_assert(offsetof(PWB_LogMessage, args) == 24);

} // namespace krel
