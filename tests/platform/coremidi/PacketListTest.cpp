/*
 * Checks the packet-list helpers against exact bytes and their rules for adding packets. The
 * layout is a 4-byte packet count, then per packet an 8-byte stamp, a 2-byte length and the data,
 * all packed with no padding and little-endian. packets_of walks a list with MIDIPacketNext and
 * returns each packet's data, and optionally its stamp, so expectations compare plain vectors.
 */
#include <CoreMIDI/MIDIServices.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<Byte> bytes_of(const void* data, size_t size)
{
    auto* p = static_cast<const Byte*>(data);
    return std::vector<Byte>(p, p + size);
}

std::vector<std::vector<Byte>> packets_of(const MIDIPacketList* list, std::vector<MIDITimeStamp>* stamps = nullptr)
{
    std::vector<std::vector<Byte>> packets;
    const MIDIPacket* packet = &list->packet[0];
    // Packets vary in length, so only MIDIPacketNext can find the next one, and numPackets bounds
    // the walk.
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        packets.push_back(bytes_of(packet->data, packet->length));
        if (stamps)
            stamps->push_back(MIDITimeStamp(packet->timeStamp));
    }
    return packets;
}

TEST(PacketList, LaysPacketsEndToEndInLittleEndianFields)
{
    alignas(8) Byte buffer[64];
    // Filling with 0xEE makes any byte the calls did not write easy to spot.
    std::memset(buffer, 0xEE, sizeof buffer);
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* packet = MIDIPacketListInit(list);
    const Byte note[] = { 0x90, 0x3C, 0x7F };
    const Byte sysex[] = { 0xF0, 0x01, 0xF7 };
    // Every byte of this stamp is different, so the expected bytes show their order: 08 first,
    // which is little-endian.
    packet = MIDIPacketListAdd(list, sizeof buffer, packet, 0x0102030405060708ull, 3, note);
    ASSERT_NE(packet, nullptr);
    // The stamp differs from the first one, so a second packet is started instead of joining.
    packet = MIDIPacketListAdd(list, sizeof buffer, packet, 0x11, 3, sysex);
    ASSERT_NE(packet, nullptr);

    const std::vector<Byte> expected = {
        0x02, 0x00, 0x00, 0x00,                         // numPackets
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // first time stamp
        0x03, 0x00,                                     // length
        0x90, 0x3C, 0x7F,                               // data
        0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // the next packet follows at once (offset 17)
        0x03, 0x00,
        0xF0, 0x01, 0xF7,
        0xEE,                                           // untouched
    };
    EXPECT_EQ(bytes_of(buffer, expected.size()), expected);
    // 17 = 4 (count) + 8 (stamp) + 2 (length) + 3 (data), with no alignment padding.
    EXPECT_EQ(reinterpret_cast<Byte*>(MIDIPacketNext(&list->packet[0])), buffer + 17);
}

TEST(PacketList, WalksAListWrittenAsLiteralBytes)
{
    // Three packets of lengths 1, 2 and 0, then a fourth, with odd offsets on the way.
    const Byte literal[] = {
        0x04, 0x00, 0x00, 0x00,
        0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xF8,
        0x02, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0xC0, 0x05,
        0x03, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00,
        0x04, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xFA,
    };
    std::vector<MIDITimeStamp> stamps;
    // The packets start at offsets 4, 15, 27 and 37, so reading them proves the walk makes no
    // alignment assumption. The zero-length third packet still takes its 10 header bytes.
    auto packets = packets_of(reinterpret_cast<const MIDIPacketList*>(literal), &stamps);
    EXPECT_EQ(packets, (std::vector<std::vector<Byte>> { { 0xF8 }, { 0xC0, 0x05 }, {}, { 0xFA } }));
    EXPECT_EQ(stamps, (std::vector<MIDITimeStamp> { 1, 2, 3, 4 }));
}

TEST(PacketList, AddJoinsSameTimeMessagesButNeverSystemExclusive)
{
    struct Add {
        MIDITimeStamp time;
        std::vector<Byte> data;
    };
    struct Case {
        const char* name;
        std::vector<Add> adds;
        std::vector<std::vector<Byte>> packets;
    };
    // Messages with the same stamp are appended to the current packet. A different stamp, or a
    // system-exclusive message on either side, starts a new one. Even the continuation of an
    // unfinished system-exclusive message gets its own packet.
    const Case cases[] = {
        { "same time joins", { { 5, { 0x90, 0x3C, 0x7F } }, { 5, { 0x80, 0x3C, 0x00 } } },
            { { 0x90, 0x3C, 0x7F, 0x80, 0x3C, 0x00 } } },
        { "another time starts a packet", { { 5, { 0x90, 0x3C, 0x7F } }, { 6, { 0x80, 0x3C, 0x00 } } },
            { { 0x90, 0x3C, 0x7F }, { 0x80, 0x3C, 0x00 } } },
        { "sysex after a message", { { 5, { 0x90, 0x3C, 0x7F } }, { 5, { 0xF0, 0x01, 0xF7 } } },
            { { 0x90, 0x3C, 0x7F }, { 0xF0, 0x01, 0xF7 } } },
        { "a message after sysex", { { 5, { 0xF0, 0x01, 0xF7 } }, { 5, { 0xC0, 0x01 } } },
            { { 0xF0, 0x01, 0xF7 }, { 0xC0, 0x01 } } },
        { "a sysex continuation", { { 5, { 0xF0, 0x01 } }, { 5, { 0x02, 0xF7 } } }, { { 0xF0, 0x01 }, { 0x02, 0xF7 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(8) Byte buffer[128];
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
        MIDIPacket* packet = MIDIPacketListInit(list);
        for (const Add& add : c.adds) {
            packet = MIDIPacketListAdd(list, sizeof buffer, packet, add.time, add.data.size(), add.data.data());
            ASSERT_NE(packet, nullptr);
        }
        EXPECT_EQ(packets_of(list), c.packets);
    }
}

TEST(PacketList, AddRefusesWhatDoesNotFitAndLeavesTheListAlone)
{
    // 29 bytes: the header, one 3-byte packet (17 bytes so far), then room for a packet header and
    // 2 data bytes.
    alignas(8) Byte buffer[4 + 10 + 3 + 10 + 2];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* packet = MIDIPacketListInit(list);
    const Byte note[] = { 0x90, 0x3C, 0x7F };
    packet = MIDIPacketListAdd(list, sizeof buffer, packet, 1, 3, note);
    ASSERT_NE(packet, nullptr);
    // A new packet of 3 bytes needs 10 + 3 = 13 bytes, but only 12 are left.
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof buffer, packet, 2, 3, note), nullptr);
    const std::vector<Byte> long_message(13, 0x90);
    // Joining at the same stamp would need 17 + 13 = 30 bytes against the 29 available.
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof buffer, packet, 1, 13, long_message.data()), nullptr);   // nor to join
    // An empty add is refused, even though its 10 header bytes would fit.
    EXPECT_EQ(MIDIPacketListAdd(list, sizeof buffer, packet, 2, 0, note), nullptr);
    // The refusals leave the count and the last packet's length as they were.
    EXPECT_EQ(list->numPackets, 1u);
    EXPECT_EQ(packet->length, 3);
    // 10 + 2 = 12 uses the last byte exactly, which shows the limit is inclusive.
    EXPECT_NE(MIDIPacketListAdd(list, sizeof buffer, packet, 2, 2, note), nullptr);   // exactly fills it
    EXPECT_EQ(packets_of(list), (std::vector<std::vector<Byte>> { { 0x90, 0x3C, 0x7F }, { 0x90, 0x3C } }));
}

TEST(PacketList, APacketInALargeListMayBeLongerThan256Bytes)
{
    std::vector<Byte> buffer(1024);
    std::vector<Byte> sysex(600, 0x11);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer.data());
    // The 2-byte length field holds 600, and 4 + 10 + 600 = 614 fits the 1024-byte buffer.
    MIDIPacket* packet = MIDIPacketListAdd(list, buffer.size(), MIDIPacketListInit(list), 9, sysex.size(), sysex.data());
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packets_of(list), std::vector<std::vector<Byte>> { sysex });
}

} // namespace
