#pragma once

// The driver log service's records as its clients see them (host byte order). The service owns
// one ChannelState per channel and its entry ring; it lends kernel clients their addresses and
// maps the states (read-only) into user clients' processes.

#include <cstddef>
#include <cstdint>

namespace zelk::sim::log_wire {

// The IOKit class name clients match to find the service.
constexpr const char* kServiceClassName = "PWBDriverLogService";

constexpr uint32_t kProtocolVersion = 0x3005;
constexpr uint32_t kServiceMessageType = 0x4B2E6F19;

constexpr uint32_t kRequestVersion = 0;  // 16-byte reply, first word the protocol version
constexpr uint32_t kRequestLogState = 1; // 4-byte channel tag in, 8-byte state address out

// User clients: a connection of type 0 with two structure methods, and each channel's state as
// a memory type.
constexpr uint32_t kUserClientType = 0;
constexpr uint32_t kMethodVersion = 0;  // no input; 16-byte reply, first word the protocol version
constexpr uint32_t kMethodMessage = 10; // one Message in; 4-byte reply (0)
constexpr uint32_t kVersionReplyBytes = 16;
constexpr uint32_t kMessageReplyBytes = 4;
constexpr uint32_t kMemoryTypeStd = 0x100;
constexpr uint32_t kMemoryTypeRlt = 0x200;

constexpr uint32_t kTagStd = 0x444E5453; // "STND"
constexpr uint32_t kTagRlt = 0x4C414552; // "REAL"

struct Entry {
    uint32_t message_id;
    volatile uint32_t category; // 0 while a client is writing the entry
    uint64_t time_ns;
    int64_t args[4];
};
static_assert(sizeof(Entry) == 48);
static_assert(offsetof(Entry, category) == 4 && offsetof(Entry, time_ns) == 8 && offsetof(Entry, args) == 16);

struct ChannelState {
    uint32_t tag;            // the service's own bytes 0..63: the channel's tag, the rest unused
    uint8_t service_own[60];
    uint64_t entries;        // address of Entry[index_mask + 1]
    uint8_t unused72[4];
    uint32_t index_mask;
    volatile uint32_t write_count;
    volatile uint32_t enable_flags;
    volatile uint32_t trigger_mask;
    volatile uint32_t trigger_countdown;
};
static_assert(sizeof(ChannelState) == 96);
static_assert(offsetof(ChannelState, entries) == 64 && offsetof(ChannelState, index_mask) == 76);
static_assert(offsetof(ChannelState, write_count) == 80 && offsetof(ChannelState, enable_flags) == 84);
static_assert(offsetof(ChannelState, trigger_mask) == 88 && offsetof(ChannelState, trigger_countdown) == 92);

// One message a user client posts; the service fills in the time.
struct Message {
    uint32_t tag; // the channel's tag, as four characters
    uint8_t unused4[4];
    uint32_t message_id;
    uint32_t category;
    uint64_t time_ns;
    int64_t args[4];
};
static_assert(sizeof(Message) == 56);
static_assert(offsetof(Message, message_id) == 8 && offsetof(Message, category) == 12);
static_assert(offsetof(Message, time_ns) == 16 && offsetof(Message, args) == 24);

struct Request {
    uint32_t version;
    uint32_t request;
    uint8_t zero8[40];
    uint64_t input;
    uint32_t input_length;
    uint8_t zero60[28];
    uint64_t output;
    uint32_t output_length;
    uint8_t zero100[148];
};
static_assert(sizeof(Request) == 248);
static_assert(offsetof(Request, input) == 48 && offsetof(Request, input_length) == 56);
static_assert(offsetof(Request, output) == 88 && offsetof(Request, output_length) == 96);

} // namespace zelk::sim::log_wire
