#pragma once
// The messages between the user-side FireWire library (platform/firewire-user) and the kernel
// host's device-access handler (tools/kerneld), over one ipc::Channel per process.
//
// A process opens a device for one of its device interfaces (an interface id the user side
// chooses), then reads and writes the device's address space through that interface. Opening is
// exclusive: while one interface holds a device, an open by any other interface, of this process
// or another, is answered kExclusiveAccess. Transfers need the interface to hold the device open.
// The host releases every device a process holds when its channel closes.
//
// Every request body starts with a 32-bit request id; the one reply (kind kReply) echoes it, then
// carries the IOReturn-style result and, for a read, the bytes read. The user side sends one
// request at a time and waits for its reply.
//
//   open   {request id, interface, guid u64}
//   close  {request id, interface}
//   read   {request id, interface, address hi u16, address lo u32, length u32, fail on reset u8}
//   write  {request id, interface, address hi u16, address lo u32, fail on reset u8, bytes...}
//   reply  {request id, result i32, bytes...}
//
// Neither end trusts the other: decode answers false for a malformed body (short, trailing
// bytes, a flag that is not 0 or 1) and the limits below bound every length. This header is used
// by both ends, so it includes no IOKit header of either side; results are plain numbers.

#include <ipc/Message.h>

#include <cstdint>
#include <vector>

namespace fwuser_wire {

constexpr uint32_t kKindBase = 0x46574C00; // "FWL"

enum Kind : uint32_t {
    // Requests, user -> host.
    kOpen = kKindBase + 1,
    kClose = kKindBase + 2,
    kRead = kKindBase + 3,
    kWrite = kKindBase + 4,
    // Host -> user.
    kReply = kKindBase + 0x20,
};

// True for the kinds of this protocol (the kernel host routes them to the device-access handler).
constexpr bool is_fwuser_kind(uint32_t kind) { return kind > kKindBase && kind <= kKindBase + 0x20; }

// The most bytes one read or write moves; larger requests are answered kBadArgument.
constexpr uint32_t kMaxTransferBytes = 0x10000;
// The most devices one process holds open at once; more opens are answered kNoResources.
constexpr uint32_t kMaxOpenPerProcess = 64;
// How long the host waits for the device's answer to one transaction.
constexpr uint64_t kTransactionLimitNs = 1000000000ull;

// The results this protocol answers (the platform's public IOReturn numbers).
enum Result : int32_t {
    kSuccess = 0,
    kNoResources = int32_t(0xE00002BE),
    kNoDevice = int32_t(0xE00002C0),     // no such device on the bus, or the host has gone
    kBadArgument = int32_t(0xE00002C2),
    kExclusiveAccess = int32_t(0xE00002C5),
    kIOError = int32_t(0xE00002CA),      // the device answered with an error response code
    kNotOpen = int32_t(0xE00002CD),
    kTimeout = int32_t(0xE00002D6),      // the device did not answer within the limit
    kAborted = int32_t(0xE00002EB),      // a bus reset ended a transfer that fails on reset
};

struct Open {
    uint32_t interface = 0;
    uint64_t guid = 0;
};
struct Close {
    uint32_t interface = 0;
};
struct Read {
    uint32_t interface = 0;
    uint16_t address_hi = 0;
    uint32_t address_lo = 0;
    uint32_t length = 0;
    bool fail_on_reset = false;
};
struct Write {
    uint32_t interface = 0;
    uint16_t address_hi = 0;
    uint32_t address_lo = 0;
    bool fail_on_reset = false;
    std::vector<uint8_t> bytes;
};
struct Reply {
    uint32_t request_id = 0;
    int32_t result = 0;
    std::vector<uint8_t> bytes; // read: the bytes read; otherwise empty
};

//==== Encoding: encode(request id, X) builds the message; decode(reader, X&) reads the body after
// the request id and answers false for anything malformed.

namespace detail {

inline bool get_flag(ipc::BodyReader& r, bool& flag)
{
    uint8_t value = 0;
    if (!r.get(value) || value > 1)
        return false;
    flag = value != 0;
    return true;
}

} // namespace detail

inline ipc::Message encode(uint32_t request_id, const Open& m)
{
    ipc::BodyWriter w;
    w.put(request_id).put(m.interface).put(m.guid);
    return ipc::Message(kOpen, w.take());
}
inline bool decode(ipc::BodyReader& r, Open& m)
{
    return r.get(m.interface) && r.get(m.guid) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const Close& m)
{
    ipc::BodyWriter w;
    w.put(request_id).put(m.interface);
    return ipc::Message(kClose, w.take());
}
inline bool decode(ipc::BodyReader& r, Close& m) { return r.get(m.interface) && r.remaining() == 0; }

inline ipc::Message encode(uint32_t request_id, const Read& m)
{
    ipc::BodyWriter w;
    w.put(request_id).put(m.interface).put(m.address_hi).put(m.address_lo).put(m.length);
    w.put(uint8_t(m.fail_on_reset ? 1 : 0));
    return ipc::Message(kRead, w.take());
}
inline bool decode(ipc::BodyReader& r, Read& m)
{
    return r.get(m.interface) && r.get(m.address_hi) && r.get(m.address_lo) && r.get(m.length)
        && detail::get_flag(r, m.fail_on_reset) && r.remaining() == 0;
}

inline ipc::Message encode(uint32_t request_id, const Write& m)
{
    ipc::BodyWriter w;
    w.put(request_id).put(m.interface).put(m.address_hi).put(m.address_lo);
    w.put(uint8_t(m.fail_on_reset ? 1 : 0));
    w.put_bytes(m.bytes.data(), m.bytes.size());
    return ipc::Message(kWrite, w.take());
}
// The bytes are the rest of the body; more than kMaxTransferBytes is malformed.
inline bool decode(ipc::BodyReader& r, Write& m)
{
    if (!r.get(m.interface) || !r.get(m.address_hi) || !r.get(m.address_lo) || !detail::get_flag(r, m.fail_on_reset)
        || r.remaining() > kMaxTransferBytes)
        return false;
    m.bytes.assign(r.cursor(), r.cursor() + r.remaining());
    r.skip(r.remaining());
    return true;
}

inline ipc::Message encode(const Reply& m)
{
    ipc::BodyWriter w;
    w.put(m.request_id).put(m.result);
    w.put_bytes(m.bytes.data(), m.bytes.size());
    return ipc::Message(kReply, w.take());
}
// The whole reply body.
inline bool decode(ipc::BodyReader& r, Reply& m)
{
    if (!r.get(m.request_id) || !r.get(m.result) || r.remaining() > kMaxTransferBytes)
        return false;
    m.bytes.assign(r.cursor(), r.cursor() + r.remaining());
    r.skip(r.remaining());
    return true;
}

} // namespace fwuser_wire
