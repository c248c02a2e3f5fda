#pragma once

// The Core Audio engine's two conversion hooks (part of AudioFloatLib), as free functions over
// plain views of the engine's buffers and the send stream record, so they carry no dependency on
// the engine or driver objects. The engine's convertInputSamples and clipOutputSamples call them,
// and do the logging that the returned outcome asks for.
//
// Context: the audio family's I/O threads, with the stream's I/O lock held; the stream record's
// fields are changed only while the engine is paused. No lock, allocation or log here.

#include <cstdint>

namespace krel::sorn {

// convertInputSamples: with both buffers present, converts frame_count * channels values starting
// at frame first_frame of the engine's interleaved input buffer into `destination`.
void ConvertInputSamples(const int32_t* sample_buffer, float* destination, uint32_t first_frame,
    uint32_t frame_count, uint32_t channels);

// What clipOutputSamples needs of a send stream record. Its payload-address table gives, for each
// send slot position, the address of the data packet's payload (the CIP header first), or null for
// a position that has not held a data packet since streaming started.
struct CLIP_SEND_STREAM {
    uint8_t* const* payload_addresses;   // slot_count entries
    uint32_t slot_count;
    uint32_t position_mark;       // position of the packet that holds frame `sample_offset`
    uint32_t sample_offset;       // engine frame that maps to block 0 of that packet
    uint32_t frames_per_buffer;   // the engine's ring of frames
    uint32_t frames_per_packet;   // data blocks per packet; in dual-wire mode two frames per block
    uint32_t block_quadlets;      // data block size on the wire, MIDI quadlet included
    uint32_t channels;            // audio channels of the engine stream
    bool dual_wire;
    bool aligned;                 // the stream has been aligned with the engine
};

enum class ClipOutcome {
    kWritten,      // the frames were converted into their packets
    kNoStream,     // no send stream record: the engine logs an error
    kNotAligned,   // the stream is not aligned with the engine yet: nothing written (trace)
};

// clipOutputSamples: converts frame_count frames starting at frame first_frame of the engine's
// interleaved float mix buffer into the audio quadlets of their data blocks in the send packets.
// Frame f maps to m = (frames_per_buffer + f - sample_offset) mod frames_per_buffer, packet
// position (position_mark + m / frames_per_packet) mod slot_count and block m mod
// frames_per_packet; later frames follow block by block and packet position by packet position.
// Normal mode converts each frame's channels into the first quadlets of its block; dual-wire mode
// puts frame v of a packet into block v / 2, channel k into quadlet 2k + (v mod 2), one sample at a
// time by the truncating rule. Frames whose packet position has no payload yet are skipped: that
// packet already went out empty. The MIDI quadlet and the CIP header are never written.
ClipOutcome ClipOutputSamples(const float* mix_buffer, uint32_t first_frame, uint32_t frame_count,
    const CLIP_SEND_STREAM* stream);

}   // namespace krel::sorn
