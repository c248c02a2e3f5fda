#pragma once
// The seam between the simulated FireWire bus and the devices plugged into it.
//
// The bus (platform/firewire) owns node ids, generations, transactions and time; a device (sim/)
// only answers requests addressed to it and sends requests of its own through its BusPort.
// Every NodeDevice call is made on the bus thread, one at a time; a device never blocks in it.
// The exception are the isochronous hooks at the end of NodeDevice: they run on the isochronous
// context (see firewire/Isoch.h), possibly at the same time as the bus thread calls the device,
// so a device shares state between the two only through its own atomics or locks. They are
// called only between attached() and detached(), and never after detached() has begun.

#include "firewire/Isoch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fw {

// IEEE 1394 response codes carried by a completed transaction.
enum class RCode : uint8_t {
    complete = 0,
    conflict_error = 4,
    data_error = 5,
    type_error = 6,
    address_error = 7,
    // Not a bus code: the device sent no response at all, so the requester's time limit
    // (1 s for the driver's transactions) ends the transaction.
    no_response = 0xFF,
};

// 48-bit address inside a node: addressHi (16 bits) << 32 | addressLo.
using Offset48 = uint64_t;

constexpr Offset48 make_offset(uint16_t address_hi, uint32_t address_lo)
{
    return (Offset48(address_hi) << 32) | address_lo;
}

// What a node publishes in its configuration ROM.
struct NodeInfo {
    uint64_t guid = 0;
    uint32_t vendor_id = 0;
    uint32_t model_id = 0;
    uint32_t unit_spec_id = 0;
    uint32_t unit_sw_version = 0;
    std::string vendor_name;
    std::string model_name;
};

// What the bus offers a device. Valid from attached() until detached() returns.
class BusPort {
public:
    virtual ~BusPort() = default;

    // The bus clock in nanoseconds (real time in the daemon, stepped in tests).
    virtual uint64_t now_ns() const = 0;

    // Runs `action` on the bus thread once the bus clock reaches `at_ns`. Actions scheduled by a
    // device are dropped when it is detached.
    virtual void schedule(uint64_t at_ns, std::function<void()> action) = 0;

    // Sends a block write request to another node (for example a notification quadlet to the
    // address in the owner register). `data` holds wire bytes (quadlets big-endian). The outcome
    // is not reported back: devices fire and forget, as the chip does.
    virtual void write_block(uint16_t dest_node_id, Offset48 offset, const uint8_t* data, size_t len) = 0;

    // This node's own id in the current generation (bus number 0x3FF in bits 6-15).
    virtual uint16_t node_id() const = 0;

    // --- Optional services (a port that lacks them keeps these defaults) ---

    // Asks for a bus reset, as a node does when it re-publishes its configuration ROM (for
    // example after a firmware reset). The reset happens after the current call returns, on the
    // bus thread; the device sees it through bus_reset().
    virtual void request_bus_reset() {}

    // Split transactions. Called inside read_block / write_block / compare_swap64, it tells the
    // bus that the answer to this request will come later and returns the label to answer with;
    // the device then returns RCode::no_response from the call. 0 means the port cannot defer
    // and the device must answer now. A late answer for a request whose time limit has already
    // ended, or from a device since detached, is dropped, as a response with a stale label is.
    virtual uint32_t defer_response() { return 0; }
    // Answers a deferred request, on the bus thread. `data`/`len` carry the read bytes (wire
    // order) of a read; `old_value` the old value of a compare-and-swap.
    virtual void respond_late(uint32_t /*label*/, RCode /*rcode*/, const uint8_t* /*data*/, size_t /*len*/,
                              uint64_t /*old_value*/)
    {
    }

    // Tells the bus that the device's isoch_active() may have changed (any thread), so that a bus
    // whose cycles rest while nothing streams starts running them again.
    virtual void isoch_activity_changed() {}
};

// A device on the bus. `data` buffers hold wire bytes: a quadlet is big-endian there.
class NodeDevice {
public:
    virtual ~NodeDevice() = default;

    virtual NodeInfo info() const = 0;

    virtual void attached(BusPort& port) = 0;
    virtual void detached() = 0;

    // A bus reset has happened; `generation` is the new generation.
    virtual void bus_reset(uint32_t generation) = 0;

    virtual RCode read_block(uint16_t from_node_id, Offset48 offset, uint8_t* data, size_t len) = 0;
    virtual RCode write_block(uint16_t from_node_id, Offset48 offset, const uint8_t* data, size_t len) = 0;

    // 64-bit compare-and-swap. Values are in host order. The old value is always returned in
    // `old_value` when the transaction completes, whether or not the swap took place.
    virtual RCode compare_swap64(uint16_t from_node_id, Offset48 offset, uint64_t compare_value,
                                 uint64_t new_value, uint64_t& old_value) = 0;

    // --- Isochronous hooks (isochronous context; defaults: a node that never streams) ---

    // Whether the device takes part in the cycles now: sends packets from isoch_cycle() or
    // listens. A real-time bus runs no cycles while no device and no host context takes part, so
    // a device that starts streaming calls BusPort::isoch_activity_changed(). Any thread; cheap.
    virtual bool isoch_active() const { return isoch_listen_mask() != 0; }

    // The channels whose packets the device wants, bit n for channel n. Read once per cycle.
    virtual uint64_t isoch_listen_mask() const { return 0; }
    // A packet on a channel of the mask, sent by the host or another device in `cycle`.
    virtual void isoch_receive(const CycleInfo& /*cycle*/, const IsochPacket& /*packet*/) {}
    // Once per bus cycle, after the host's packets of the cycle have been delivered: the device
    // sends its own packets of the cycle (at most one per channel) through `sender`.
    virtual void isoch_cycle(const CycleInfo& /*cycle*/, IsochSender& /*sender*/) {}
};

} // namespace fw
