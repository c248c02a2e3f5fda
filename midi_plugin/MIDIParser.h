#pragma once

// Turns a MIDI byte stream into CoreMIDI packets: completes channel messages (with running
// status) and system common messages, cuts system exclusive messages into chunks of at most
// 256 bytes, passes real-time bytes on at once (also from inside another message), and can take
// the two-byte 0xF5 message as a cable selection. A subclass decides where a packet goes.
//
// Not thread-safe: one thread feeds a parser (in the plug-in, the driver I/O thread). FeedBytes
// allocates nothing.

#include <CoreMIDI/MIDIServices.h>

#include <cstdint>

class MIDIParser {
public:
    explicit MIDIParser(bool allowCableSelect);
    virtual ~MIDIParser() = default;

    MIDIParser(const MIDIParser&) = delete;
    MIDIParser& operator=(const MIDIParser&) = delete;

    // Parses `count` bytes, all stamped `time`; a count of 0 or less does nothing.
    void FeedBytes(MIDITimeStamp time, const Byte* bytes, int count);

    // Forgets the running status and any message being collected, as after a gap in the
    // stream. The cable stays.
    void Reset();

    uint8_t Cable() const { return m_cable; }

protected:
    // Receives one packet: the pending packet, or a real-time byte's own one-packet list. The
    // list is valid only during the call.
    virtual void EmitPacketList(uint8_t cable, const MIDIPacketList& list) = 0;

    // Delivers the pending packet, or takes it as a cable selection when it is an 0xF5 message.
    void EmitPacket();

private:
    // Data bytes still expected for the pending message; 0 when none is pending.
    static constexpr int32_t kInSysEx = -1;   // inside a system exclusive message
    static constexpr uint16_t kChunkSize = 256;

    void FeedStatus(MIDITimeStamp time, Byte status);
    void FeedData(MIDITimeStamp time, Byte data);
    void StartPacket(MIDITimeStamp time, Byte status);
    void Append(Byte data) { m_packetList.packet[0].data[m_packetList.packet[0].length++] = data; }

    const bool m_allowCableSelect;
    uint8_t m_cable = 0;
    uint8_t m_runningStatus = 0;   // the last channel status byte, 0 for none
    int32_t m_expected = 0;
    MIDIPacketList m_packetList;   // always one packet: the pending one
};
