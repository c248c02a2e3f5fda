#include "MIDIParser.h"

namespace {

bool is_real_time(Byte b)
{
    return b >= 0xF8;
}

// Program change and channel pressure carry one data byte, the other channel messages two.
int32_t data_bytes_of_channel_status(Byte status)
{
    return status >= 0xC0 && status <= 0xDF ? 1 : 2;
}

} // namespace

MIDIParser::MIDIParser(bool allowCableSelect)
    : m_allowCableSelect(allowCableSelect)
{
    m_packetList.numPackets = 1;
    m_packetList.packet[0].timeStamp = 0;
    m_packetList.packet[0].length = 0;
}

void MIDIParser::Reset()
{
    m_runningStatus = 0;
    m_expected = 0;
}

void MIDIParser::FeedBytes(MIDITimeStamp time, const Byte* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        Byte b = bytes[i];
        if (is_real_time(b)) {
            // Undefined (0xF9, 0xFD) and active sensing (0xFE) are dropped.
            if (b == 0xF9 || b == 0xFD || b == 0xFE)
                continue;
            MIDIPacketList list;
            list.numPackets = 1;
            list.packet[0].timeStamp = time;
            list.packet[0].length = 1;
            list.packet[0].data[0] = b;
            EmitPacketList(0, list);
        } else if (b & 0x80) {
            FeedStatus(time, b);
        } else {
            FeedData(time, b);
        }
    }
}

void MIDIParser::StartPacket(MIDITimeStamp time, Byte status)
{
    m_packetList.packet[0].timeStamp = time;
    m_packetList.packet[0].length = 0;
    Append(status);
}

void MIDIParser::FeedStatus(MIDITimeStamp time, Byte b)
{
    if (m_expected == kInSysEx) {
        // Any status byte ends a system exclusive message; one cut short is closed with 0xF7.
        // A chunk just delivered leaves the packet empty: the end then carries this time.
        if (m_packetList.packet[0].length == 0)
            m_packetList.packet[0].timeStamp = time;
        Append(0xF7);
        EmitPacket();
        m_expected = 0;
        if (b == 0xF7)
            return;
    }
    StartPacket(time, b);
    if (b < 0xF0) {
        m_runningStatus = b;
        m_expected = data_bytes_of_channel_status(b);
        return;
    }
    m_runningStatus = 0;
    switch (b) {
    case 0xF0:
        m_expected = kInSysEx;
        break;
    case 0xF1: // time code quarter frame
    case 0xF3: // song select
        m_expected = 1;
        break;
    case 0xF2: // song position
        m_expected = 2;
        break;
    case 0xF5:
        // With cable selection, 0xF5 and its data byte choose the cable; otherwise it is an
        // undefined message like 0xF4.
        m_expected = m_allowCableSelect ? 1 : 0;
        break;
    case 0xF6: // tune request: complete in itself
        EmitPacket();
        m_expected = 0;
        break;
    default:
        // 0xF4, and 0xF7 outside a system exclusive message: nothing to complete. A message
        // they interrupt is abandoned, and data bytes after them are dropped until the next
        // status byte, rather than delivered behind a byte that means nothing.
        m_expected = 0;
        break;
    }
}

void MIDIParser::FeedData(MIDITimeStamp time, Byte b)
{
    MIDIPacket& packet = m_packetList.packet[0];
    if (m_expected > 0) {
        Append(b);
        if (--m_expected == 0)
            EmitPacket();
    } else if (m_expected == kInSysEx) {
        if (packet.length == 0)
            packet.timeStamp = time;
        Append(b);
        if (packet.length == kChunkSize) {
            EmitPacket();
            packet.length = 0;
        }
    } else if (m_runningStatus != 0) {
        StartPacket(time, m_runningStatus);
        Append(b);
        if (data_bytes_of_channel_status(m_runningStatus) == 1)
            EmitPacket();
        else
            m_expected = 1;
    }
    // Otherwise a data byte with nothing to complete: dropped.
}

void MIDIParser::EmitPacket()
{
    const MIDIPacket& packet = m_packetList.packet[0];
    if (packet.length >= 2 && packet.data[0] == 0xF5) {
        m_cable = packet.data[1];
        return;
    }
    EmitPacketList(m_cable, m_packetList);
}
