/*
 * Fills a MIDIPacketList in place: initialising sets the count to zero and points at the first
 * packet, and each add either extends the current packet or lays a new one after it, refusing
 * anything that would pass the buffer's end.
 */
#include <CoreMIDI/MIDIServices.h>

#include <cstring>

// The byte arithmetic below relies on this layout: data begins 10 bytes into a packet, and the
// first packet begins 4 bytes into the list.
static_assert(offsetof(MIDIPacket, timeStamp) == 0 && offsetof(MIDIPacket, length) == 8
        && offsetof(MIDIPacket, data) == 10,
    "a packet is its time stamp, its length and its data, without gaps");
static_assert(offsetof(MIDIPacketList, packet) == 4, "a packet list's first packet follows its count");

namespace {

constexpr size_t kPacketHeader = offsetof(MIDIPacket, data);

// System exclusive: the start of a message, or a piece that continues one (a data byte first).
bool is_sysex(Byte first)
{
    return first == 0xF0 || first < 0x80;
}

} // namespace

MIDIPacket* MIDIPacketListInit(MIDIPacketList* pktlist)
{
    pktlist->numPackets = 0;
    return &pktlist->packet[0];
}

MIDIPacket* MIDIPacketListAdd(MIDIPacketList* pktlist, ByteCount listSize, MIDIPacket* curPacket, MIDITimeStamp time,
    ByteCount nData, const Byte* data)
{
    if (nData == 0 || nData > 0xFFFF)
        return nullptr;
    Byte* const end = reinterpret_cast<Byte*>(pktlist) + listSize;

    // Merging needs the same time stamp and an ordinary message on both sides, so system exclusive
    // is never packed together with other bytes. Example: a 3-byte packet at time 100 plus 3 more
    // bytes at time 100 becomes one 6-byte packet, and the same pointer is returned.
    if (pktlist->numPackets > 0 && curPacket->timeStamp == time && curPacket->length > 0
        && !is_sysex(curPacket->data[0]) && !is_sysex(data[0]) && curPacket->length + nData <= 0xFFFF) {
        Byte* tail = reinterpret_cast<Byte*>(curPacket) + kPacketHeader + curPacket->length;
        if (tail + nData > end)
            return nullptr;
        std::memcpy(tail, data, nData);
        curPacket->length = static_cast<UInt16>(curPacket->length + nData);
        return curPacket;
    }

    MIDIPacket* packet = pktlist->numPackets == 0 ? &pktlist->packet[0] : MIDIPacketNext(curPacket);
    Byte* start = reinterpret_cast<Byte*>(packet);
    if (start + kPacketHeader + nData > end)
        return nullptr;
    packet->timeStamp = time;
    packet->length = static_cast<UInt16>(nData);
    std::memcpy(start + kPacketHeader, data, nData);
    pktlist->numPackets++;
    return packet;
}
