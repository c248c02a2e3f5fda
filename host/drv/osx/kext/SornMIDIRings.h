#pragma once

// The kernel driver's ends of the MIDI rings: the device-to-host producer (fed from received
// packets), the host-to-device consumer (drained into built packets) with its credit pacing, and
// the table that keeps both for every device slot and port.
//
// Ownership: the driver object holds one MIDIRingTable beside the shared MIDI_BUFFER_BLOCK for its
// whole life; stream records hold plain pointers to the rings bound to their ports. Everything the
// kernel relies on (its own index positions and the credit state) lives in these objects, never in
// the shared block, which any process that maps it may overwrite.
//
// Context: readMIDIQuadlet, returnCredits and writeMIDIQuadlet run in the isochronous callbacks
// and never block, allocate or log; a ring is used by one callback at a time. bind* run on the
// work loop while streaming is stopped (no callback in flight).

#include "SornMIDIBuffer.h"

#include <cstdint>
#include <cstring>

namespace krel::sorn {

// AM824 MIDI data-channel labels: the low two bits count the MIDI bytes that follow.
constexpr uint8_t kMIDILabelNoData = 0x80;
constexpr uint8_t kMIDILabelOneByte = 0x81;
constexpr uint8_t kMIDILabelThreeBytes = 0x83;

// A quadlet in wire byte order (label first) as it is stored into or loaded from a payload.
inline uint32_t midi_wire_quadlet(uint8_t label, uint8_t b1 = 0, uint8_t b2 = 0, uint8_t b3 = 0)
{
    const uint8_t wire[4] = { label, b1, b2, b3 };
    uint32_t q;
    std::memcpy(&q, wire, sizeof q);
    return q;
}
inline uint32_t midi_no_data_quadlet() { return midi_wire_quadlet(kMIDILabelNoData); }

// Credits of a device's host-to-device ports: 8 when its interface version is above 0x010009FF,
// else 2.
uint32_t MIDICreditCount(uint32_t interface_version);
// Ticks after which a used credit returns: ceil(24,576,000 / B) * credits, with B = 2178 bytes/s
// below 3 credits and 3093 otherwise (22,568 ticks for 2 credits, 63,568 for 8).
uint32_t MIDICreditPeriod(uint32_t credits);

// How far ahead of now a host-to-device entry may be stamped and still be sent: 4 ms of host time.
constexpr uint64_t kMIDISendHorizonNs = 4'000'000;

// Device-to-host producer of one ring.
class MIDIInputRing {
public:
    MIDIInputRing() = default;
    MIDIInputRing(const MIDIInputRing&) = delete;
    MIDIInputRing& operator=(const MIDIInputRing&) = delete;

    void attach(DEVICE_MIDI_BUFFER& ring) { m_ring = &ring; }

    // Binding at a streaming restart. The ring keeps its write position and its pending entries:
    // the read index belongs to the plug-in, and moving either index under a running consumer
    // would replay stale input. The position is published again in case the block was scribbled.
    void bind();

    // Stores the MIDI bytes of one AM824 MIDI quadlet (wire byte order, label first), all with
    // `stamp_ns` (uptime in ns at which the packet was received), and publishes them with one
    // index store. Labels other than 0x81..0x83 carry no bytes. Returns true when bytes were
    // stored, so the caller can raise its MIDI-received flag.
    //
    // A consumer more than 1023 entries behind is overrun: its oldest unread entries are
    // overwritten and it sees only what follows.
    bool readMIDIQuadlet(uint64_t stamp_ns, uint32_t wire_quadlet);

    uint32_t writePosition() const { return m_write; }

private:
    DEVICE_MIDI_BUFFER* m_ring = nullptr;
    uint32_t m_write = 0;   // the kernel's own position; the block's copy is only published to
};

// Host-to-device consumer of one ring, with the credits that pace one port.
class MIDIOutputRing {
public:
    MIDIOutputRing() = default;
    MIDIOutputRing(const MIDIOutputRing&) = delete;
    MIDIOutputRing& operator=(const MIDIOutputRing&) = delete;

    void attach(DEVICE_MIDI_BUFFER& ring) { m_ring = &ring; }

    // Binding at a streaming restart for the device `guid`, with `credits` fresh credits (a power
    // of two, 1..16; see MIDICreditCount). Bytes still pending for the same device wait for the
    // new streams: a restart (a bus reset, a rate change) must not lose what a client sent. A
    // ring bound for another device (or for the first time) drops what is pending by moving the
    // kernel's read position to the producer's write index (which belongs to the plug-in).
    void bind(uint32_t credits, uint64_t guid);

    // Credit pacing, called before the MIDI slots of a packet with send time `send_time` (ticks on
    // the 8-second circle) are filled: credits used more than the credit period before it return,
    // oldest first, at most as many as are in use.
    void returnCredits(uint32_t send_time);

    // The quadlet (wire byte order) for one MIDI slot of a packet being built. Takes the first
    // pending entry when it is due (stamp 0, or not later than now_ns + 4 ms) and a credit is
    // available, sending its byte alone (label 0x81); otherwise returns the no-data quadlet
    // (label 0x80). Entries leave in ring order: an entry that is not yet due holds back those
    // after it rather than being passed over, so no byte is lost or reordered. Entries marked
    // taken (stamp 1) are skipped. The scan is bounded by the ring size.
    //
    // `send_time` is the packet's SYT time in ticks on the 8-second circle. When the byte taken
    // is stamped earlier than the latest stamp sent, *out_of_order (if given) is set so the
    // caller can log the disorder; the byte is still sent.
    uint32_t writeMIDIQuadlet(uint64_t now_ns, uint32_t send_time, bool* out_of_order = nullptr);

    uint32_t credits() const { return m_credits; }
    uint32_t creditPeriod() const { return m_credit_period; }
    uint64_t lastStamp() const { return m_last_stamp; }
    uint32_t readPosition() const { return m_read; }

private:
    DEVICE_MIDI_BUFFER* m_ring = nullptr;
    uint64_t m_guid = 0;   // the device the ring was last bound for; 0: never bound
    uint32_t m_read = 0;   // the kernel's own position; the block's copy is only published to
    uint32_t m_credit_stamps[kMIDIMaxCreditStamps] = {};   // send time of the packet that used each
    uint32_t m_credits = 0;         // available now
    uint32_t m_credit_mask = 0;     // total credits - 1
    uint32_t m_credit_next = 0;     // slot of m_credit_stamps for the next credit used
    uint32_t m_credit_oldest = 0;   // slot of the oldest credit in use
    uint32_t m_credit_period = 0;   // ticks after which a used credit returns
    uint64_t m_last_stamp = 0;      // latest non-zero stamp sent
};

// The kernel ends of every ring of the block, indexed by device slot (the `idx` of DEVICE_INFO)
// and port.
class MIDIRingTable {
public:
    // `block` must outlive the table (both are members of the driver object).
    explicit MIDIRingTable(MIDI_BUFFER_BLOCK& block);
    MIDIRingTable(const MIDIRingTable&) = delete;
    MIDIRingTable& operator=(const MIDIRingTable&) = delete;

    MIDIInputRing& input(uint32_t slot, uint32_t port);
    MIDIOutputRing& output(uint32_t slot, uint32_t port);

    // Binding at a streaming restart: returns the ring for the stream record. Rings that are not
    // bound are not touched.
    MIDIInputRing* bindInput(uint32_t slot, uint32_t port);
    MIDIOutputRing* bindOutput(uint32_t slot, uint32_t port, uint32_t credits, uint64_t guid);

private:
    MIDIInputRing m_inputs[kMIDIDeviceSlots][kMIDIPortsPerDevice];
    MIDIOutputRing m_outputs[kMIDIDeviceSlots][kMIDIPortsPerDevice];
};

}   // namespace krel::sorn
