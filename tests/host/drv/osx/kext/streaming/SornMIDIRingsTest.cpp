/*
 * Checks the MIDI rings shared between the kernel and a user process. A MIDI_BUFFER_BLOCK holds a
 * DEVICE_MIDI_BUFFER for each direction, device slot and port. MIDIRingTable binds a kernel-side
 * MIDIInputRing, which produces device-to-host bytes, and a MIDIOutputRing, which consumes
 * host-to-device bytes, to the ring of a given slot and port. The user side uses midi_ring_push,
 * midi_ring_drain and midi_ring_discard, which mask whatever index values they find. The kernel
 * side keeps its own positions, so values a process scribbles into the shared indexes and credit
 * fields never steer it outside the ring. Output is paced by credits that return a period after
 * the send time on the tick circle, and by each entry's timestamp. Two threaded tests run both
 * ends at once and check that order is kept.
 */
#include "SornMIDIRings.h"

#include "SornMIDIBuffer.h"
#include "SornUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace krel::sorn;

namespace {

// Returns the quadlet's bytes in memory order, as they would go on the wire, for comparison with
// kNoData and one_byte.
std::array<uint8_t, 4> wire_bytes(uint32_t quadlet)
{
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &quadlet, 4);
    return bytes;
}

using Bytes = std::array<uint8_t, 4>;
// Label 0x80 carries no byte. Label 0x81 carries one byte, in the second byte position.
const Bytes kNoData = { 0x80, 0, 0, 0 };
Bytes one_byte(uint8_t b) { return { 0x81, b, 0, 0 }; }

// The block on the heap, exactly sized, so that an access past its last ring hits the
// sanitizer's redzone. Tests use the last ring of each direction for the same reason.
struct Block {
    std::unique_ptr<MIDI_BUFFER_BLOCK> block = std::make_unique<MIDI_BUFFER_BLOCK>();
    // The table is built over the block, so rings bound through it read and write the block's
    // shared rings.
    MIDIRingTable table { *block };

    // Direct access to a ring exactly as the user side sees it, bypassing the table.
    DEVICE_MIDI_BUFFER& shared(uint32_t direction, uint32_t slot, uint32_t port)
    {
        return block->rings[direction][slot][port];
    }
};

constexpr uint32_t kLastSlot = kMIDIDeviceSlots - 1;
constexpr uint64_t kGuid = 0x02C3A11001800001ull;   // the device the rings are bound for
constexpr uint32_t kLastPort = kMIDIPortsPerDevice - 1;
constexpr uint64_t kNow = 1'000'000'000;   // 1 s of uptime
constexpr uint32_t kSendTime = 1000;       // ticks on the 8-second circle

}   // namespace

// --- Layout

TEST(SornMIDIBufferLayout, RingsSitAtTheirByteOffsets)
{
    Block b;
    const auto* base = reinterpret_cast<const uint8_t*>(b.block.get());
    struct Case {
        uint32_t direction, slot, port;
        size_t offset;
    };
    // The offsets give 9,320 bytes per ring, 16 rings (149,120 bytes) per slot and five slots
    // (745,600 bytes) per direction. For example, direction 1, slot 2, port 3 is at 745,600 +
    // 298,240 + 27,960.
    const Case cases[] = {
        { 0, 0, 0, 0 },
        { 0, 0, 1, 9'320 },
        { 0, 1, 0, 149'120 },
        { 0, 4, 15, 745'600 - 9'320 },
        { 1, 0, 0, 745'600 },
        { 1, 2, 3, 745'600 + 2 * 149'120 + 3 * 9'320 },
        { 1, 4, 15, 1'491'200 - 9'320 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&b.shared(c.direction, c.slot, c.port)) - base,
            static_cast<ptrdiff_t>(c.offset));
        // midi_ring_offset must give the same offsets as the struct layout.
        EXPECT_EQ(midi_ring_offset(c.direction, c.slot, c.port), c.offset);
    }
}

TEST(SornMIDIBufferLayout, TableRingsAreThoseOfTheDeviceSlotNotTheListPosition)
{
    // Two mixers in slots 0 and 1, the first unplugged: the remaining one keeps slot 1's rings.
    Block b;
    // The input bound for slot 1 writes into slot 1's ring, and slot 0's ring keeps its write
    // index of 0.
    b.table.bindInput(1, 0)->readMIDIQuadlet(5, midi_wire_quadlet(0x81, 0x42));
    EXPECT_EQ(b.shared(kMIDIDeviceToHost, 1, 0).write_index, 1u);
    EXPECT_EQ(b.shared(kMIDIDeviceToHost, 1, 0).bytes[0], 0x42);
    EXPECT_EQ(b.shared(kMIDIDeviceToHost, 0, 0).write_index, 0u);
    // bindOutput returns the same object the table hands out for that slot and port.
    EXPECT_EQ(&b.table.output(1, 3), b.table.bindOutput(1, 3, 2, kGuid));
}

// --- The user-side ends

TEST(SornMIDIRingProtocol, PushAndDrainInOrderAcrossTheWrap)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIHostToDevice, kLastSlot, kLastPort);
    // Starting at 1020, the ten pushes cross the end of the 1024 entries: bytes 0 to 3 go to
    // entries 1020 to 1023, and bytes 4 to 9 to entries 0 to 5.
    ring.write_index = 1020;
    ring.read_index = 1020;
    for (uint8_t i = 0; i < 10; ++i)
        ASSERT_TRUE(midi_ring_push(ring, i, 100 + i));
    EXPECT_EQ(ring.write_index, 6u);   // 1020 + 10 wraps from 1023 to 0
    EXPECT_EQ(ring.bytes[1023], 3);
    EXPECT_EQ(ring.bytes[0], 4);

    uint8_t bytes[16];
    uint64_t stamps[16];
    // Drain copies both bytes and stamps in order and leaves the read index at the write index, so
    // a second drain returns 0.
    ASSERT_EQ(midi_ring_drain(ring, bytes, stamps, 16), 10u);
    for (uint8_t i = 0; i < 10; ++i) {
        EXPECT_EQ(bytes[i], i);
        EXPECT_EQ(stamps[i], 100u + i);
    }
    EXPECT_EQ(ring.read_index, 6u);
    EXPECT_EQ(midi_ring_drain(ring, bytes, stamps, 16), 0u);
}

TEST(SornMIDIRingProtocol, CapacityIs1023AndAStampOfOneIsWrittenAsTwo)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIHostToDevice, kLastSlot, kLastPort);
    // The pushes stop one short of the 1024 entries, so an equal read and write index always means
    // an empty ring.
    for (uint32_t i = 0; i < kMIDIRingCapacity; ++i)
        ASSERT_TRUE(midi_ring_push(ring, static_cast<uint8_t>(i), 0)) << i;
    EXPECT_FALSE(midi_ring_push(ring, 0xFF, 0));
    EXPECT_EQ(ring.write_index, 1023u);

    uint8_t byte;
    // A null stamps array is accepted. Draining one byte frees one entry for the push below.
    ASSERT_EQ(midi_ring_drain(ring, &byte, nullptr, 1), 1u);
    // kMIDIStampTaken marks a consumed entry, and a producer stamp equal to it is stored as 2, as
    // midi_producer_stamp shows. 0 and 3 pass through unchanged.
    EXPECT_TRUE(midi_ring_push(ring, 0x7F, kMIDIStampTaken));
    EXPECT_EQ(ring.stamps[1023], 2u);
    EXPECT_EQ(midi_producer_stamp(1), 2u);
    EXPECT_EQ(midi_producer_stamp(0), 0u);
    EXPECT_EQ(midi_producer_stamp(3), 3u);
}

TEST(SornMIDIRingProtocol, UserSideMasksHostileIndexes)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIDeviceToHost, kLastSlot, kLastPort);
    // The user side keeps only the low ten bits, so 1023 entries are pending and the stored read
    // index becomes 1023.
    ring.write_index = 0xFFFFFFFF;   // 1023 once masked
    ring.read_index = 0x12345400;    // 0 once masked
    std::vector<uint8_t> bytes(kMIDIRingEntries);
    EXPECT_EQ(midi_ring_drain(ring, bytes.data(), nullptr, kMIDIRingEntries), 1023u);
    EXPECT_EQ(ring.read_index, 1023u);

    DEVICE_MIDI_BUFFER& out = b.shared(kMIDIHostToDevice, kLastSlot, kLastPort);
    out.write_index = 0xFFFFFFFF;   // 1023 once masked
    // Masked, write is 1023 and read is 0, so one more push would make them equal: the ring is
    // full and the push is refused.
    out.read_index = 0x12345400;    // 0: the ring is full
    EXPECT_FALSE(midi_ring_push(out, 1, 0));
    out.read_index = 0xFFFF0005;    // 5
    EXPECT_TRUE(midi_ring_push(out, 1, 0));
    EXPECT_EQ(out.bytes[1023], 1);
    // The push lands at masked entry 1023, and the stored write index wraps to 0.
    EXPECT_EQ(out.write_index, 0u);

    // Discard drops everything pending by setting the read index to the masked write index, 77.
    ring.write_index = 77 + 1024 * 9;
    midi_ring_discard(ring);
    EXPECT_EQ(ring.read_index, 77u);
}

// --- Device to host (kernel producer)

TEST(SornMIDIInputRing, LabelsGiveTheByteCount)
{
    struct Case {
        Bytes quadlet;
        std::vector<uint8_t> expected;
    };
    // Labels 0x81 to 0x83 store one to three of the following bytes, and 0x80 stores none. Any
    // other first byte stores nothing. A call reports true only when it stored a byte.
    const Case cases[] = {
        { { 0x83, 0x90, 0x3C, 0x7F }, { 0x90, 0x3C, 0x7F } },
        { { 0x82, 0xC0, 0x05, 0xEE }, { 0xC0, 0x05 } },
        { { 0x81, 0xF8, 0xEE, 0xEE }, { 0xF8 } },
        { { 0x80, 0x90, 0x3C, 0x7F }, {} },
        // Not MIDI labels: an audio label, the next label up, a bad value.
        { { 0x40, 0x90, 0x3C, 0x7F }, {} },
        { { 0x84, 0x90, 0x3C, 0x7F }, {} },
        { { 0x03, 0x90, 0x3C, 0x7F }, {} },
        { { 0xFF, 0x90, 0x3C, 0x7F }, {} },
    };
    for (const Case& c : cases) {
        Block b;
        DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIDeviceToHost, kLastSlot, kLastPort);
        MIDIInputRing* input = b.table.bindInput(kLastSlot, kLastPort);
        // Every byte stored from the quadlet gets the quadlet's stamp.
        const uint64_t stamp = 123'456'789;
        const bool received = input->readMIDIQuadlet(
            stamp, midi_wire_quadlet(c.quadlet[0], c.quadlet[1], c.quadlet[2], c.quadlet[3]));
        SCOPED_TRACE(testing::Message() << std::hex << int { c.quadlet[0] });
        EXPECT_EQ(received, !c.expected.empty());
        // The ring starts at 0, so the write index equals the number of bytes stored.
        ASSERT_EQ(ring.write_index, c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(ring.bytes[i], c.expected[i]);
            EXPECT_EQ(ring.stamps[i], stamp);
        }
    }
}

TEST(SornMIDIInputRing, UnboundRingStoresNothing)
{
    // A default-constructed ring is not bound, so it stores nothing and returns false.
    MIDIInputRing unattached;
    EXPECT_FALSE(unattached.readMIDIQuadlet(1, midi_wire_quadlet(0x83, 1, 2, 3)));
}

// The kernel producer does not stop at a full ring. After 1030 bytes the write index is 6, so a
// consumer still at 0 sees only bytes 1024 to 1029, and the earlier lap is overwritten.
TEST(SornMIDIInputRing, AConsumerMoreThanALapBehindSeesOnlyWhatFollows)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIDeviceToHost, kLastSlot, kLastPort);
    MIDIInputRing* input = b.table.bindInput(kLastSlot, kLastPort);
    for (uint32_t i = 0; i < 1030; ++i)
        input->readMIDIQuadlet(i, midi_wire_quadlet(0x81, static_cast<uint8_t>(i)));
    EXPECT_EQ(ring.write_index, 1030u % 1024);
    uint8_t bytes[1024];
    uint64_t stamps[1024];
    ASSERT_EQ(midi_ring_drain(ring, bytes, stamps, 1024), 6u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(bytes[i], static_cast<uint8_t>(1024 + i));
        EXPECT_EQ(stamps[i], 1024u + i);
    }
}

// The kernel writes from its own position, 2 after the two-byte quadlet, and stores it back. The
// scribbled write index and credit fields change nothing.
TEST(SornMIDIInputRing, KernelNeverTrustsTheSharedWriteIndex)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIDeviceToHost, kLastSlot, kLastPort);
    MIDIInputRing* input = b.table.bindInput(kLastSlot, kLastPort);
    input->readMIDIQuadlet(1, midi_wire_quadlet(0x82, 0xB0, 0x07));
    ring.write_index = 0xFFFFFFF0;   // a process scribbles the producer's index
    ring.credits = ring.credit_mask = ring.credit_next = 0xFFFFFFFF;
    input->readMIDIQuadlet(2, midi_wire_quadlet(0x81, 0x64));
    EXPECT_EQ(ring.write_index, 3u);
    EXPECT_EQ(ring.bytes[2], 0x64);
    EXPECT_EQ(input->writePosition(), 3u);
}

// The rebind writes the kernel's own position, 3, back over the scribbled 999 and leaves the
// plug-in's read index at 1. The two unread bytes are still pending, and nothing is written twice.
TEST(SornMIDIInputRing, RebindKeepsThePositionAndThePluginsReadIndex)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIDeviceToHost, kLastSlot, kLastPort);
    MIDIInputRing* input = b.table.bindInput(kLastSlot, kLastPort);
    input->readMIDIQuadlet(1, midi_wire_quadlet(0x83, 0x90, 0x3C, 0x7F));
    uint8_t byte;
    ASSERT_EQ(midi_ring_drain(ring, &byte, nullptr, 1), 1u);
    ring.write_index = 999;   // scribbled

    // A streaming restart: the plug-in's unread input stays pending, nothing is replayed.
    b.table.bindInput(kLastSlot, kLastPort);
    EXPECT_EQ(ring.write_index, 3u);
    EXPECT_EQ(ring.read_index, 1u);
    uint8_t bytes[4];
    ASSERT_EQ(midi_ring_drain(ring, bytes, nullptr, 4), 2u);
    EXPECT_EQ(bytes[0], 0x3C);
    EXPECT_EQ(bytes[1], 0x7F);
}

// --- Host to device (kernel consumer) and credits

TEST(SornMIDICredits, CountAndPeriod)
{
    // The neighbouring values 0x010009FF and 0x01000A00 give 2 and 8 credits, and 0 gives 2. The
    // period is then 22,568 ticks for 2 credits and 63,568 for 8.
    EXPECT_EQ(MIDICreditCount(0x010009FF), 2u);
    EXPECT_EQ(MIDICreditCount(0x01000A00), 8u);
    EXPECT_EQ(MIDICreditCount(0), 2u);
    EXPECT_EQ(MIDICreditPeriod(2), 22'568u);
    EXPECT_EQ(MIDICreditPeriod(8), 63'568u);
}

// Binds the host-to-device ring of the last slot and port. push fails the test if the ring refuses
// a byte.
class SornMIDIOutputRing : public testing::Test {
protected:
    Block m_block;
    DEVICE_MIDI_BUFFER& m_ring = m_block.shared(kMIDIHostToDevice, kLastSlot, kLastPort);

    MIDIOutputRing* bind(uint32_t credits, uint64_t guid = kGuid)
    {
        return m_block.table.bindOutput(kLastSlot, kLastPort, credits, guid);
    }
    void push(uint8_t byte, uint64_t stamp) { ASSERT_TRUE(midi_ring_push(m_ring, byte, stamp)); }
};

// Binding drops the 50 pending bytes by moving the read index up to 700. It leaves the write
// index, which belongs to the user-side producer, where it was.
TEST_F(SornMIDIOutputRing, BindDropsPendingWithoutMovingTheProducersIndex)
{
    m_ring.write_index = 700;
    m_ring.read_index = 650;
    MIDIOutputRing* out = bind(2);
    EXPECT_EQ(m_ring.write_index, 700u);
    EXPECT_EQ(m_ring.read_index, 700u);
    EXPECT_EQ(out->credits(), 2u);
    EXPECT_EQ(out->creditPeriod(), 22'568u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
}

// Each writeMIDIQuadlet sends at most one byte and spends one credit. With two credits, the third
// call sends nothing. Consumed entries are stamped kMIDIStampTaken.
TEST_F(SornMIDIOutputRing, BytesStampedZeroLeaveInOrderOnePerSlotPacedByCredits)
{
    MIDIOutputRing* out = bind(2);
    push(0x90, 0);
    push(0x3C, 0);
    push(0x7F, 0);

    out->returnCredits(kSendTime);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(0x90));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(0x3C));
    EXPECT_EQ(out->credits(), 0u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    EXPECT_EQ(m_ring.read_index, 2u);
    EXPECT_EQ(m_ring.stamps[0], kMIDIStampTaken);

    // The third byte waits until the first credit returns, more than 22,568 ticks later.
    out->returnCredits(kSendTime + 22'568);
    // A credit returns only once strictly more than the period has passed since its send: 22,568
    // ticks later none have returned, and 22,569 ticks later both have.
    EXPECT_EQ(out->credits(), 0u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime + 22'568)), kNoData);
    out->returnCredits(kSendTime + 22'569);
    EXPECT_EQ(out->credits(), 2u);   // both were used by the same packet
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime + 22'569)), one_byte(0x7F));
    EXPECT_EQ(m_ring.read_index, 3u);
}

TEST_F(SornMIDIOutputRing, CreditsReturnOldestFirstAcrossTheCircleWrap)
{
    MIDIOutputRing* out = bind(8);
    for (uint8_t i = 0; i < 10; ++i)
        push(i, 0);
    // Eight bytes in eight packets 1000 ticks apart, the last ones after the circle wraps.
    const uint32_t start = kCircleTicks - 4000;
    for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t send = (start + i * 1000) % kCircleTicks;
        out->returnCredits(send);
        EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, send)), one_byte(static_cast<uint8_t>(i)));
    }
    // At start + 63,569 only the send at start has aged, so one credit returns. It is spent on
    // byte 8.
    const uint32_t after_period = (start + 63'568 + 1) % kCircleTicks;   // only the first has aged
    out->returnCredits(after_period);
    EXPECT_EQ(out->credits(), 1u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, after_period)), one_byte(8));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, after_period)), kNoData);
    // At start + 66,069 the sends at start + 1,000 and start + 2,000 are more than 63,568 ticks
    // old, but the one at start + 3,000 is not. The byte just sent at after_period has not aged
    // either.
    out->returnCredits((after_period + 2500) % kCircleTicks);   // the second and third
    EXPECT_EQ(out->credits(), 2u);
}

TEST_F(SornMIDIOutputRing, AnEntryStampedFiveMillisecondsAheadWaitsUntilItIsWithinFour)
{
    // With kNow in nanoseconds, the entry is 5 ms ahead. It is held until it is no more than 4 ms
    // ahead: at kNow + 999,999 it is still just over, and at kNow + 1 ms it goes. Waiting spends
    // no credit.
    MIDIOutputRing* out = bind(8);
    push(0xF8, kNow + 5'000'000);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow + 999'999, kSendTime)), kNoData);
    EXPECT_EQ(out->credits(), 8u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow + 1'000'000, kSendTime)), one_byte(0xF8));
    EXPECT_EQ(out->lastStamp(), kNow + 5'000'000);
}

// The due 0xF8 stays queued behind the entries not yet due, and the read index does not move. Two
// ms later all three are within 4 ms and leave in order.
TEST_F(SornMIDIOutputRing, AnEntryNotYetDueHoldsBackLaterEntriesSoNothingIsLostOrReordered)
{
    MIDIOutputRing* out = bind(8);
    push(0x90, kNow + 6'000'000);
    push(0x3C, kNow + 6'000'000);
    push(0xF8, 0);   // due at once, but queued behind the first message
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    EXPECT_EQ(m_ring.read_index, 0u);
    const uint64_t later = kNow + 2'000'000;
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(later, kSendTime)), one_byte(0x90));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(later, kSendTime)), one_byte(0x3C));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(later, kSendTime)), one_byte(0xF8));
    EXPECT_EQ(m_ring.read_index, 3u);
}

TEST_F(SornMIDIOutputRing, AComputedStampOfOneGoesOutWhenDueNeverAsTaken)
{
    // The stamp 1 is stored as 2, an instant long past, so the entry is sent at once rather than
    // skipped as taken.
    MIDIOutputRing* out = bind(2);
    push(0x42, 1);
    EXPECT_EQ(m_ring.stamps[0], 2u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(0x42));
}

// Entries already marked taken are stepped over without spending a credit: only 0x03 costs one, so
// one credit is left. An entry that is only marked taken advances the read index but yields no
// data.
TEST_F(SornMIDIOutputRing, EntriesMarkedTakenArePassedOver)
{
    MIDIOutputRing* out = bind(2);
    push(0x01, 0);
    push(0x02, 0);
    push(0x03, 0);
    m_ring.stamps[0] = kMIDIStampTaken;   // a producer that breaks the rule
    m_ring.stamps[1] = kMIDIStampTaken;
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(0x03));
    EXPECT_EQ(m_ring.read_index, 3u);
    EXPECT_EQ(out->credits(), 1u);

    push(0x04, 0);
    m_ring.stamps[3] = kMIDIStampTaken;
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    EXPECT_EQ(m_ring.read_index, 4u);
}

TEST_F(SornMIDIOutputRing, DisorderedStampsAreStillSentAndReported)
{
    MIDIOutputRing* out = bind(8);
    push(0x01, kNow + 3'000'000);
    push(0x02, kNow + 2'000'000);
    push(0x03, 0);
    bool out_of_order = true;
    // out_of_order starts true to show the call clears it when the order is fine.
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime, &out_of_order)), one_byte(0x01));
    EXPECT_FALSE(out_of_order);
    // A stamp earlier than the last sent stamp is still sent, but it is reported. A stamp of 0 is
    // never reported and leaves lastStamp unchanged.
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime, &out_of_order)), one_byte(0x02));
    EXPECT_TRUE(out_of_order);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime, &out_of_order)), one_byte(0x03));
    EXPECT_FALSE(out_of_order);
    EXPECT_EQ(out->lastStamp(), kNow + 2'000'000);   // stamp 0 leaves it alone
}

TEST_F(SornMIDIOutputRing, NoRingOrNoCreditsGivesNoData)
{
    // An unbound ring gives no data. With one credit, only the first of two due bytes leaves, and
    // the read index stops at 1.
    MIDIOutputRing unattached;
    EXPECT_EQ(wire_bytes(unattached.writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    MIDIOutputRing* out = bind(1);
    push(1, 0);
    push(2, 0);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(1));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    EXPECT_EQ(m_ring.read_index, 1u);
}

TEST_F(SornMIDIOutputRing, HostileSharedValuesStayInsideTheRingAndChangeNoCredits)
{
    // Each round writes an arbitrary write index, read index and credit fields, and marks every
    // entry taken. The kernel masks the write index, scans at most one lap of taken entries, stops
    // exactly at the masked write index, and still gets both of its own credits back.
    MIDIOutputRing* out = bind(2);
    // Consecutive values differ once masked (1023, 0, 904, 5, 1000), so each moves the kernel.
    const uint32_t hostile_indexes[] = { 0xFFFFFFFF, 1024, 5000, 0x80000005, 1000 };
    for (uint32_t hostile : hostile_indexes) {
        SCOPED_TRACE(hostile);
        m_ring.write_index = hostile;
        // Garbage in the shared read index is overwritten, because the kernel writes back its own
        // position.
        m_ring.read_index = hostile ^ 0x5555;   // the kernel keeps its own read position
        m_ring.credits = 0xFFFFFFFF;
        m_ring.credit_mask = 0xFFFFFFFF;
        m_ring.credit_next = 0x7FFFFFFF;
        m_ring.credit_oldest = 0xFFFFFFFF;
        m_ring.credit_period = 0;
        for (uint32_t i = 0; i < kMIDIRingEntries; ++i)
            m_ring.stamps[i] = kMIDIStampTaken;   // forces the longest scan
        for (int slot = 0; slot < 4; ++slot)
            EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
        EXPECT_LT(m_ring.read_index, kMIDIRingEntries);
        EXPECT_EQ(m_ring.read_index, hostile & kMIDIRingIndexMask);
        out->returnCredits(kSendTime);
        EXPECT_EQ(out->credits(), 2u);
    }

    // With entries due, the kernel still reads only inside the ring and spends its own credits.
    ASSERT_EQ(out->readPosition(), 1000u);
    m_ring.write_index = 0xFFFFFC05;   // 5 once masked: 1000..1023 and 0..4 pending
    // Steps through 1000 to 1023 and then 0 to 4 with the mask, clearing the taken marks and
    // giving each entry a known byte.
    for (uint32_t i = 1000; i != 5; i = (i + 1) & kMIDIRingIndexMask) {
        m_ring.stamps[i] = 0;
        m_ring.bytes[i] = static_cast<uint8_t>(i);
    }
    out->returnCredits(kSendTime);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(static_cast<uint8_t>(1000)));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(static_cast<uint8_t>(1001)));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
    EXPECT_EQ(out->credits(), 0u);
    EXPECT_EQ(m_ring.read_index, 1002u);
}

// A restart rebinds the ring for the same device: credits start afresh, and what a client sent
// that has not left yet leaves after the restart, in order. Bound for another device (the slot
// changed hands), the pending bytes are dropped.
TEST_F(SornMIDIOutputRing, RebindForTheSameDeviceKeepsPendingAndForAnotherDropsIt)
{
    MIDIOutputRing* out = bind(2);
    push(1, 0);
    push(2, 0);
    push(3, 0);
    out->writeMIDIQuadlet(kNow, kSendTime);
    out->writeMIDIQuadlet(kNow, kSendTime);
    EXPECT_EQ(out->credits(), 0u);
    // A rebind for the same device resets the credits to 8 and lastStamp to 0. It keeps the read
    // index at 2, so byte 3 still leaves.
    out = bind(8);
    EXPECT_EQ(out->credits(), 8u);
    EXPECT_EQ(out->lastStamp(), 0u);
    EXPECT_EQ(m_ring.read_index, 2u);
    EXPECT_EQ(m_ring.write_index, 3u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), one_byte(3));
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);

    push(4, 0);
    push(5, 0);
    // A different device drops bytes 4 and 5 by moving the read index to the write index.
    out = bind(8, kGuid + 1);
    EXPECT_EQ(m_ring.read_index, 5u);
    EXPECT_EQ(m_ring.write_index, 5u);
    EXPECT_EQ(wire_bytes(out->writeMIDIQuadlet(kNow, kSendTime)), kNoData);
}

// --- Both ends on their own threads, as the kernel callbacks and the plug-in run them.

TEST(SornMIDIRingThreads, DeviceToHostBytesArriveInOrderAcrossThreads)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIDeviceToHost, kLastSlot, kLastPort);
    MIDIInputRing* input = b.table.bindInput(kLastSlot, kLastPort);
    // 200,000 one-byte quadlets, each stamped with its index. The consumer checks both the byte's
    // low eight bits and the stamp, in order.
    constexpr uint32_t kTotal = 200'000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::atomic<bool> failed { false };
    std::thread producer([&] {
        for (uint32_t i = 0; i < kTotal && !failed; ++i) {
            // The kernel writer does not wait for a full ring; the test keeps it a lap behind.
            while (midi_ring_pending(midi_ring_load_index(ring.read_index), input->writePosition()) > 1000) {
                if (std::chrono::steady_clock::now() > deadline) {
                    failed = true;
                    return;
                }
                std::this_thread::yield();
            }
            input->readMIDIQuadlet(i, midi_wire_quadlet(0x81, static_cast<uint8_t>(i)));
        }
    });

    uint32_t received = 0;
    uint8_t bytes[64];
    uint64_t stamps[64];
    // Either side gives up at the 60-second deadline or on the first mismatch, which the shared
    // failed flag tells the other thread.
    while (received < kTotal && !failed && std::chrono::steady_clock::now() < deadline) {
        const uint32_t n = midi_ring_drain(ring, bytes, stamps, 64);
        for (uint32_t i = 0; i < n; ++i, ++received) {
            if (bytes[i] != static_cast<uint8_t>(received) || stamps[i] != received) {
                failed = true;
                break;
            }
        }
        if (n == 0)
            std::this_thread::yield();
    }
    // Fewer bytes than sent also counts as a failure, for example when the deadline stopped the
    // loop.
    failed = failed || received != kTotal;
    producer.join();
    EXPECT_FALSE(failed) << "received " << received;
}

TEST(SornMIDIRingThreads, HostToDeviceBytesLeaveInOrderAcrossThreads)
{
    Block b;
    DEVICE_MIDI_BUFFER& ring = b.shared(kMIDIHostToDevice, kLastSlot, kLastPort);
    MIDIOutputRing* out = b.table.bindOutput(kLastSlot, kLastPort, 8, kGuid);
    constexpr uint32_t kTotal = 200'000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::atomic<bool> stop { false };
    std::thread producer([&] {
        // The producer retries a refused push until space frees up, and stops early once the
        // consumer sets stop.
        for (uint32_t i = 0; i < kTotal && !stop;) {
            if (midi_ring_push(ring, static_cast<uint8_t>(i), 0))
                ++i;
            else
                std::this_thread::yield();
        }
    });

    uint32_t sent = 0;
    bool in_order = true;
    uint32_t send_time = 0;
    while (sent < kTotal && in_order && std::chrono::steady_clock::now() < deadline) {
        // One packet per period: every credit has come back.
        send_time = (send_time + 63'569) % kCircleTicks;
        out->returnCredits(send_time);
        for (int slot = 0; slot < 8; ++slot) {
            const Bytes q = wire_bytes(out->writeMIDIQuadlet(kNow, send_time));
            if (q == kNoData)
                continue;
            // The first byte out of order ends the loop.
            in_order = q == one_byte(static_cast<uint8_t>(sent));
            ++sent;
        }
    }
    stop = true;
    producer.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(sent, kTotal);
}
