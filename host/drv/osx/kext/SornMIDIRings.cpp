/*
 * Implements the kernel's ends of the MIDI rings. The input ring copies the bytes of received
 * AM824 quadlets into the shared block and publishes its own private write position. The output
 * ring takes at most one due byte per packet slot, paced by a circle of credits that each record
 * the send time that used them. At a streaming restart, bind* republishes the kernel's positions
 * and resets the output credits. returnCredits runs before a packet's slots are filled, so
 * writeMIDIQuadlet sees the credits it freed.
 */
#include "SornMIDIRings.h"

#include "SornUtils.h"

#include <cassert>

namespace krel::sorn {

namespace {

constexpr uint32_t kMIDICreditInterfaceVersion = 0x010009FF;
constexpr uint32_t kMIDIFewCredits = 2;
constexpr uint32_t kMIDIManyCredits = 8;
constexpr uint32_t kMIDIFewCreditsBytesPerSecond = 2178;
constexpr uint32_t kMIDIManyCreditsBytesPerSecond = 3093;

// Used only inside assert, so it is marked unused for builds where NDEBUG removes the asserts.
[[maybe_unused]] bool is_valid_credit_count(uint32_t credits)
{
    return credits >= 1 && credits <= kMIDIMaxCreditStamps && (credits & (credits - 1)) == 0;
}

}   // namespace

uint32_t MIDICreditCount(uint32_t interface_version)
{
    return interface_version > kMIDICreditInterfaceVersion ? kMIDIManyCredits : kMIDIFewCredits;
}

uint32_t MIDICreditPeriod(uint32_t credits)
{
    // Both 1 and 2 credits take the slower rate.
    const uint32_t bytes_per_second = credits < 3 ? kMIDIFewCreditsBytesPerSecond : kMIDIManyCreditsBytesPerSecond;
    const uint32_t ticks_per_byte = (kTicksPerSecond + bytes_per_second - 1) / bytes_per_second;
    return ticks_per_byte * credits;
}

// --- Device to host.

void MIDIInputRing::bind()
{
    assert(m_ring);
    midi_ring_store_index(m_ring->write_index, m_write);
}

bool MIDIInputRing::readMIDIQuadlet(uint64_t stamp_ns, uint32_t wire_quadlet)
{
    if (!m_ring)
        return false;
    uint8_t wire[4];
    std::memcpy(wire, &wire_quadlet, sizeof wire);
    // Only MIDI labels count bytes; anything else in a MIDI slot is not MIDI data.
    if (wire[0] < kMIDILabelOneByte || wire[0] > kMIDILabelThreeBytes)
        return false;
    // 0x81 gives 1 byte, 0x82 gives 2 and 0x83 gives 3.
    const uint32_t count = wire[0] & 0x3;

    // The read index is never consulted, so a lagging consumer is overrun. All bytes are written
    // before the single release store, so the consumer sees a quadlet's bytes all at once.
    uint32_t write = m_write;
    for (uint32_t i = 0; i < count; ++i) {
        m_ring->bytes[write] = wire[1 + i];
        m_ring->stamps[write] = stamp_ns;
        write = midi_ring_next(write);
    }
    m_write = write;
    midi_ring_store_index(m_ring->write_index, write);
    return true;
}

// --- Host to device.

void MIDIOutputRing::bind(uint32_t credits, uint64_t guid)
{
    assert(m_ring);
    assert(is_valid_credit_count(credits));
    // Only a rebind for the same non-zero guid keeps m_read, so pending bytes survive.
    if (guid == 0 || guid != m_guid)
        m_read = midi_ring_load_index(m_ring->write_index);
    m_guid = guid;
    midi_ring_store_index(m_ring->read_index, m_read);
    m_credits = credits;
    // Credits are a power of two, so the mask wraps the stamp slots. With 8 credits, slot 7 is
    // followed by slot 0.
    m_credit_mask = credits - 1;
    m_credit_next = 0;
    m_credit_oldest = 0;
    m_credit_period = MIDICreditPeriod(credits);
    m_last_stamp = 0;
    for (uint32_t& stamp : m_credit_stamps)
        stamp = 0;
}

void MIDIOutputRing::returnCredits(uint32_t send_time)
{
    // Total credits minus those available. For example, 8 total with 3 free leaves 5 in use,
    // checked oldest first.
    const uint32_t in_use = m_credit_mask + 1 - m_credits;
    for (uint32_t i = 0; i < in_use; ++i) {
        // An age in 0..period stops the loop. A negative age, or one older than the period,
        // returns the credit. With period 22,568, a credit used 30,000 ticks before send_time
        // returns.
        const int32_t age = extOffsetDiff(send_time, m_credit_stamps[m_credit_oldest]);
        if (age >= 0 && static_cast<uint32_t>(age) <= m_credit_period)
            break;   // still in flight, and so is every younger credit
        ++m_credits;
        m_credit_oldest = (m_credit_oldest + 1) & m_credit_mask;
    }
}

uint32_t MIDIOutputRing::writeMIDIQuadlet(uint64_t now_ns, uint32_t send_time, bool* out_of_order)
{
    if (out_of_order)
        *out_of_order = false;
    // Without a credit nothing is taken and the read position stays put.
    if (!m_ring || m_credits == 0)
        return midi_no_data_quadlet();

    // The snapshot bounds the scan, so entries pushed during it wait for the next slot.
    const uint32_t snapshot = midi_ring_load_index(m_ring->write_index);
    // For example, now_ns 10,000,000 gives horizon 14,000,000. An entry stamped 15,000,000 waits,
    // while one stamped 12,000,000 goes.
    const uint64_t horizon = now_ns + kMIDISendHorizonNs;
    uint32_t read = m_read;
    uint32_t quadlet = midi_no_data_quadlet();

    // Both positions are masked, so the scan meets the snapshot within one lap.
    while (read != snapshot) {
        const uint64_t stamp = m_ring->stamps[read];
        if (stamp == kMIDIStampTaken) {
            read = midi_ring_next(read);
            continue;
        }
        if (stamp != kMIDIStampNow && stamp > horizon)
            break;   // not yet due: later entries wait behind it

        quadlet = midi_wire_quadlet(kMIDILabelOneByte, m_ring->bytes[read]);
        if (stamp != kMIDIStampNow) {
            if (out_of_order && stamp < m_last_stamp)
                *out_of_order = true;
            // Tracks the last stamp sent, not the largest one, so a smaller stamp lowers it.
            m_last_stamp = stamp;
        }
        // The entry is marked in the block, and any scan that reaches the mark steps over it.
        m_ring->stamps[read] = kMIDIStampTaken;

        m_credit_stamps[m_credit_next] = send_time;
        --m_credits;
        m_credit_next = (m_credit_next + 1) & m_credit_mask;

        read = midi_ring_next(read);
        // A single byte per slot, so each byte uses one credit.
        break;
    }

    // The block is stored only when entries were taken or skipped.
    if (read != m_read) {
        m_read = read;
        midi_ring_store_index(m_ring->read_index, read);
    }
    return quadlet;
}

// --- Table.

MIDIRingTable::MIDIRingTable(MIDI_BUFFER_BLOCK& block)
{
    for (uint32_t slot = 0; slot < kMIDIDeviceSlots; ++slot) {
        for (uint32_t port = 0; port < kMIDIPortsPerDevice; ++port) {
            // Direction 0 feeds the input rings and direction 1 feeds the output rings, for every
            // slot and port.
            m_inputs[slot][port].attach(block.rings[kMIDIDeviceToHost][slot][port]);
            m_outputs[slot][port].attach(block.rings[kMIDIHostToDevice][slot][port]);
        }
    }
}

MIDIInputRing& MIDIRingTable::input(uint32_t slot, uint32_t port)
{
    // The bounds check exists only in debug builds.
    assert(slot < kMIDIDeviceSlots && port < kMIDIPortsPerDevice);
    return m_inputs[slot][port];
}

MIDIOutputRing& MIDIRingTable::output(uint32_t slot, uint32_t port)
{
    assert(slot < kMIDIDeviceSlots && port < kMIDIPortsPerDevice);
    return m_outputs[slot][port];
}

MIDIInputRing* MIDIRingTable::bindInput(uint32_t slot, uint32_t port)
{
    MIDIInputRing& ring = input(slot, port);
    ring.bind();
    return &ring;
}

MIDIOutputRing* MIDIRingTable::bindOutput(uint32_t slot, uint32_t port, uint32_t credits, uint64_t guid)
{
    MIDIOutputRing& ring = output(slot, port);
    ring.bind(credits, guid);
    return &ring;
}

}   // namespace krel::sorn
