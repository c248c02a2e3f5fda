/*
 * Checks that MIDIParser turns a byte stream into packets: each case feeds bytes one at a time
 * through a subclass that captures every emitted packet, then compares the cable, time stamp and
 * bytes with what is expected. The table covers running status, real-time bytes, system exclusive
 * chunking, cable selection and the dropping of stray data. Separate tests cover uneven multi-byte
 * feeds of a long system exclusive, an end byte right after a full chunk, Reset, and counts of
 * zero or less.
 */
#include "MIDIParser.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One captured packet; the test compares whole vectors of these, so order of emission matters as
// much as content.
struct Packet {
    uint8_t cable;
    MIDITimeStamp time;
    std::vector<Byte> bytes;

    // All three fields must match, so a right payload on the wrong cable or at the wrong time
    // fails.
    bool operator==(const Packet& other) const
    {
        return cable == other.cable && time == other.time && bytes == other.bytes;
    }
};

// Found by gtest through argument-dependent lookup, so a failure prints packets readably; bytes go
// out in hex and the stream is set back to decimal afterwards.
void PrintTo(const Packet& packet, std::ostream* out)
{
    *out << "{cable " << int(packet.cable) << ", t " << packet.time << ",";
    for (Byte b : packet.bytes)
        *out << ' ' << std::hex << int(b) << std::dec;
    *out << '}';
}

// Captures whatever the parser emits instead of sending it anywhere, so a test can read the
// results back from `packets`.
class RecordingParser final : public MIDIParser {
public:
    explicit RecordingParser(bool allowCableSelect) : MIDIParser(allowCableSelect) { }

    // Feeds one byte per call, the i-th stamped 100 + i (as the driver feeds its rings).
    void feed(const std::vector<Byte>& bytes)
    {
        // One call per byte gives each byte its own stamp, which is what lets the expected times
        // name the byte a packet began with.
        for (Byte b : bytes)
            FeedBytes(m_next_time++, &b, 1);
    }

    std::vector<Packet> packets;

private:
    // The parser is expected to emit one packet per list; a list with more fails the test here
    // rather than losing packets silently.
    void EmitPacketList(uint8_t cable, const MIDIPacketList& list) override
    {
        ASSERT_EQ(list.numPackets, 1u);
        const MIDIPacket& packet = list.packet[0];
        packets.push_back({ cable, packet.timeStamp, { packet.data, packet.data + packet.length } });
    }

    // Starts at 100 so that input index i maps to time 100 + i, the rule the Case table is written
    // against.
    MIDITimeStamp m_next_time = 100;
};

// Joins byte vectors in order, to build long messages from pieces.
std::vector<Byte> concat(std::initializer_list<std::vector<Byte>> parts)
{
    std::vector<Byte> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The & 0x7F keeps every value below 0x80, so each is a data byte; values wrap from 127 to 0, and
// counting(45, 255) starts at 255 & 0x7F = 127.
std::vector<Byte> counting(size_t count, Byte first = 0)
{
    std::vector<Byte> bytes;
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<Byte>((first + i) & 0x7F));
    return bytes;
}

// One table row: the input and the packets expected from it.
struct Case {
    const char* name;
    bool allowCableSelect;
    std::vector<Byte> input;        // byte i arrives at time 100 + i
    std::vector<Packet> expected;
};

// 302 bytes: 0xF0, 300 data bytes, 0xF7. The first chunk holds 0xF0 and 255 data bytes (256 in
// all, time 100); the second starts with input byte 256, stamped 356.
const std::vector<Byte> kSysEx300 = concat({ { 0xF0 }, counting(300), { 0xF7 } });

// In an expected list a packet's time is that of its first byte, so a real-time byte that arrives
// mid-message is listed ahead of the message it interrupted.
const Case kCases[] = {
    { "note, then running status stamped with its first data byte", false, { 0x90, 0x3C, 0x7F, 0x3E, 0x7F },
        { { 0, 100, { 0x90, 0x3C, 0x7F } }, { 0, 103, { 0x90, 0x3E, 0x7F } } } },
    { "program change with running status", false, { 0xC0, 0x05, 0x06 },
        { { 0, 100, { 0xC0, 0x05 } }, { 0, 102, { 0xC0, 0x06 } } } },
    { "channel pressure is one data byte, pitch bend two", false, { 0xD3, 0x40, 0xE3, 0x00, 0x40 },
        { { 0, 100, { 0xD3, 0x40 } }, { 0, 102, { 0xE3, 0x00, 0x40 } } } },
    { "a clock inside a note goes out at once", false, { 0x90, 0x3C, 0xF8, 0x7F },
        { { 0, 102, { 0xF8 } }, { 0, 100, { 0x90, 0x3C, 0x7F } } } },
    { "real-time bytes keep running status", false, { 0x90, 0x3C, 0x7F, 0xFA, 0xFB, 0xFC, 0xFF, 0x3E, 0x00 },
        { { 0, 100, { 0x90, 0x3C, 0x7F } }, { 0, 103, { 0xFA } }, { 0, 104, { 0xFB } }, { 0, 105, { 0xFC } },
            { 0, 106, { 0xFF } }, { 0, 107, { 0x90, 0x3E, 0x00 } } } },
    { "undefined real-time and active sensing are dropped", false, { 0xFE, 0xF9, 0xFD, 0x90, 0xFE, 0x3C, 0x7F },
        { { 0, 103, { 0x90, 0x3C, 0x7F } } } },
    { "short system exclusive", false, { 0xF0, 0x01, 0x02, 0xF7 }, { { 0, 100, { 0xF0, 0x01, 0x02, 0xF7 } } } },
    { "system exclusive of 300 data bytes in two chunks", false, kSysEx300,
        { { 0, 100, concat({ { 0xF0 }, counting(255) }) }, { 0, 356, concat({ counting(45, 255), { 0xF7 } }) } } },
    { "real-time inside system exclusive", false, { 0xF0, 0x01, 0xF8, 0x02, 0xF7 },
        { { 0, 102, { 0xF8 } }, { 0, 100, { 0xF0, 0x01, 0x02, 0xF7 } } } },
    { "a status byte closes system exclusive and starts its message", false, { 0xF0, 0x01, 0x90, 0x3C, 0x7F },
        { { 0, 100, { 0xF0, 0x01, 0xF7 } }, { 0, 102, { 0x90, 0x3C, 0x7F } } } },
    { "system exclusive clears running status", false, { 0x90, 0x3C, 0x7F, 0xF0, 0xF7, 0x3E, 0x7F },
        { { 0, 100, { 0x90, 0x3C, 0x7F } }, { 0, 103, { 0xF0, 0xF7 } } } },
    { "tune request is complete at once; song position takes two", false, { 0xF6, 0xF2, 0x01, 0x02 },
        { { 0, 100, { 0xF6 } }, { 0, 101, { 0xF2, 0x01, 0x02 } } } },
    { "quarter frame and song select take one, then data is dropped", false, { 0xF1, 0x11, 0x22, 0xF3, 0x05 },
        { { 0, 100, { 0xF1, 0x11 } }, { 0, 103, { 0xF3, 0x05 } } } },
    { "data bytes at the start are dropped", false, { 0x3C, 0x7F, 0x80, 0x3C, 0x40 },
        { { 0, 102, { 0x80, 0x3C, 0x40 } } } },
    { "a status byte abandons an unfinished message", false, { 0x90, 0x3C, 0xB0, 0x07, 0x64 },
        { { 0, 102, { 0xB0, 0x07, 0x64 } } } },
    { "cable selection", true, { 0xF5, 0x03, 0x90, 0x3C, 0x7F, 0xF8 },
        { { 3, 102, { 0x90, 0x3C, 0x7F } }, { 0, 105, { 0xF8 } } } },
    { "0xF5 without cable selection delivers nothing", false, { 0xF5, 0x03, 0x90, 0x3C, 0x7F },
        { { 0, 102, { 0x90, 0x3C, 0x7F } } } },
    // Undefined 0xF4, 0xF5 without cable selection and a stray 0xF7 end what they interrupt;
    // the data bytes after them are dropped rather than delivered behind them.
    { "0xF4 inside a note", false, { 0x90, 0x3C, 0xF4, 0x7F, 0x3E }, {} },
    { "0xF5 inside a note without cable selection", false, { 0x90, 0x3C, 0xF5, 0x7F, 0x3E }, {} },
    { "stray 0xF7 after a note ends running status", false, { 0x90, 0x3C, 0x7F, 0xF7, 0x3E, 0x7F },
        { { 0, 100, { 0x90, 0x3C, 0x7F } } } },
    { "0xF4 ends system exclusive and data after it is dropped", false, { 0xF0, 0x01, 0xF4, 0x02, 0x03 },
        { { 0, 100, { 0xF0, 0x01, 0xF7 } } } },
};

// A fresh parser for each case keeps running status and pending bytes from leaking between rows;
// SCOPED_TRACE names the failing row.
TEST(MIDIParser, TurnsByteStreamsIntoPackets)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RecordingParser parser(c.allowCableSelect);
        parser.feed(c.input);
        EXPECT_EQ(parser.packets, c.expected);
    }
}

TEST(MIDIParser, SystemExclusiveOf1000BytesInChunksOfAtMost256)
{
    // 1000 bytes in all: 0xF0, 998 data bytes, 0xF7. Fed in uneven calls, as a ring drains.
    const std::vector<Byte> message = concat({ { 0xF0 }, counting(998), { 0xF7 } });
    RecordingParser parser(false);
    // The sizes add up to 1000 and call k is stamped 1000 + k, so a chunk's time tells which call
    // its first byte came in.
    size_t sizes[] = { 1, 300, 7, 450, 242 };
    size_t offset = 0;
    MIDITimeStamp time = 1000;
    for (size_t size : sizes) {
        parser.FeedBytes(time++, message.data() + offset, static_cast<int>(size));
        offset += size;
    }
    // Guards the sizes table: if it stopped summing to the message length, the checks below would
    // compare against a partial feed.
    ASSERT_EQ(offset, message.size());

    std::vector<Byte> joined;
    std::vector<size_t> lengths;
    for (const Packet& packet : parser.packets) {
        joined.insert(joined.end(), packet.bytes.begin(), packet.bytes.end());
        lengths.push_back(packet.bytes.size());
    }
    EXPECT_EQ(joined, message);
    EXPECT_EQ(lengths, (std::vector<size_t> { 256, 256, 256, 232 }));
    // A chunk carries the time of its first byte: bytes 256, 512 and 768 came in calls 2, 4 and 5.
    std::vector<MIDITimeStamp> times;
    for (const Packet& packet : parser.packets)
        times.push_back(packet.time);
    EXPECT_EQ(times, (std::vector<MIDITimeStamp> { 1000, 1001, 1003, 1004 }));
}

// Input bytes run from time 100 to 355 for the first chunk, so the 0xF7 at index 256 arrives at
// 356 and must not take the first chunk's time.
TEST(MIDIParser, AnEndRightAfterAFullChunkCarriesItsOwnTime)
{
    // 0xF0 and 255 data bytes fill the first chunk; the 0xF7 then starts an empty one.
    RecordingParser parser(false);
    parser.feed(concat({ { 0xF0 }, counting(255), { 0xF7 } }));
    ASSERT_EQ(parser.packets.size(), 2u);
    EXPECT_EQ(parser.packets[1], (Packet { 0, 356, { 0xF7 } }));
}

// With cable selection on, 0xF5 0x02 chooses cable 2 and the note goes out at 102; the trailing
// 0x3E at 105 waits on running status.
TEST(MIDIParser, ResetForgetsRunningStatusAndThePendingMessageButNotTheCable)
{
    RecordingParser parser(true);
    parser.feed({ 0xF5, 0x02, 0x90, 0x3C, 0x7F, 0x3E });
    parser.Reset();
    // After Reset the bytes 0x7F 0x3E 0x7F (106 to 108) have no status and are dropped; 0xC1 0x01
    // at 109 forms a packet that still goes to cable 2.
    parser.feed({ 0x7F, 0x3E, 0x7F, 0xC1, 0x01 });
    EXPECT_EQ(parser.packets, (std::vector<Packet> { { 2, 102, { 0x90, 0x3C, 0x7F } }, { 2, 109, { 0xC1, 0x01 } } }));
    EXPECT_EQ(parser.Cable(), 2);
}

// Both a zero and a negative count must be ignored; reading the buffer on a count of -3 would mean
// reading memory that is not there.
TEST(MIDIParser, ACountOfZeroOrLessDoesNothing)
{
    RecordingParser parser(false);
    const Byte bytes[] = { 0xF6 };
    parser.FeedBytes(1, bytes, 0);
    parser.FeedBytes(1, bytes, -3);
    EXPECT_TRUE(parser.packets.empty());
}

} // namespace
