#pragma once
// What travels on the bus's isochronous side: one packet per channel per cycle, and the seam
// between the cycle engine (IsochBus) and whoever sends or receives (devices through NodeDevice,
// the host's DMA contexts through HostIsochContext).
//
// The isochronous context. Every call below is made by the cycle engine, on whichever thread
// runs cycles: the bus's isochronous thread in real time, or the test thread inside
// IsochBus::run(). It is never the bus thread of the asynchronous side and never a driver's work
// loop. One call at a time; no call may block, allocate per packet or call back into the bus.

#include <cstdint>

namespace fw {

constexpr uint32_t kIsochChannelCount = 64;
// The tcode of an isochronous data block packet.
constexpr uint8_t kIsochTCode = 0xA;

// The cycle being run.
struct CycleInfo {
    uint64_t count = 0;   // cycles since uptime 0
    uint32_t timer = 0;   // the cycle timer at the cycle's start (offset 0)
};

// One isochronous packet. `payload` holds wire bytes (quadlets big-endian) and is valid only
// during the call that hands it over.
struct IsochPacket {
    uint8_t channel = 0;
    uint8_t tag = 0;
    uint8_t sy = 0;
    uint8_t speed = 2;   // S400
    const uint8_t* payload = nullptr;
    uint32_t length = 0;   // bytes
};

// Where a device puts the packets it sends in a cycle: at most one per channel it talks on.
class IsochSender {
public:
    virtual void send(const IsochPacket& packet) = 0;
    // Whether anyone takes packets of `channel` in this cycle: a started host listener or another
    // device listening. A device may leave the payload of a packet nobody takes unbuilt, as long
    // as everything it keeps (counters, queues, meters) moves on exactly as if it had built it.
    virtual bool heard(uint8_t /*channel*/) const { return true; }

protected:
    ~IsochSender() = default;
};

// A host DMA context (a started local isochronous port) as the engine runs it.
class HostIsochContext {
public:
    virtual ~HostIsochContext() = default;

    virtual bool talking() const = 0;
    virtual uint8_t channel() const = 0;
    // Talker: runs this cycle's program step; fills `packet` (payload owned by the context) and
    // returns true when a packet goes out.
    virtual bool transmit(const CycleInfo& cycle, IsochPacket& packet) = 0;
    // Listener: one packet on its channel in this cycle.
    virtual void receive(const CycleInfo& cycle, const IsochPacket& packet) = 0;
    // Runs the callbacks its program asked for since the last call, in program order. Called
    // after the cycles that queued them, outside the engine's cycle lock, on the isochronous
    // context; `lose` callbacks are dropped without running (a fault knob); returns how many
    // ran.
    virtual uint32_t run_callbacks(uint32_t& lose) = 0;
};

} // namespace fw
