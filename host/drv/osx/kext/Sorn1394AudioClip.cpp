#include "Sorn1394AudioClip.h"

#include "Sorn1394AudioBlitter.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace krel::sorn {

namespace {

constexpr size_t kCIPHeaderBytes = 8;

int32_t* block_quadlets_at(uint8_t* payload, size_t block, size_t block_quadlets)
{
    // Payloads are quadlet aligned, so the cast names real int32 storage.
    return reinterpret_cast<int32_t*>(payload + kCIPHeaderBytes + block * block_quadlets * 4);
}

}   // namespace

void ConvertInputSamples(const int32_t* sample_buffer, float* destination, uint32_t first_frame,
    uint32_t frame_count, uint32_t channels)
{
    if (!sample_buffer || !destination)
        return;
    NativeInt32ToFloat32_X86(sample_buffer + size_t { first_frame } * channels, destination, frame_count * channels);
}

ClipOutcome ClipOutputSamples(const float* mix_buffer, uint32_t first_frame, uint32_t frame_count,
    const CLIP_SEND_STREAM* stream)
{
    if (!stream)
        return ClipOutcome::kNoStream;
    if (!stream->aligned)
        return ClipOutcome::kNotAligned;
    const CLIP_SEND_STREAM& s = *stream;
    if (frame_count == 0 || s.channels == 0)
        return ClipOutcome::kWritten;

    assert(mix_buffer && s.payload_addresses);
    assert(s.slot_count > 0 && s.frames_per_buffer > 0 && s.frames_per_packet > 0);
    assert(first_frame < s.frames_per_buffer && frame_count <= s.frames_per_buffer - first_frame);
    assert(s.dual_wire ? 2 * s.channels <= s.block_quadlets : s.channels <= s.block_quadlets);
    assert(!s.dual_wire || s.frames_per_packet % 2 == 0);

    const uint32_t m = static_cast<uint32_t>(
        (uint64_t { s.frames_per_buffer } + first_frame - s.sample_offset % s.frames_per_buffer) % s.frames_per_buffer);
    uint32_t position = static_cast<uint32_t>((uint64_t { s.position_mark } + m / s.frames_per_packet) % s.slot_count);
    uint32_t block = m % s.frames_per_packet;

    const float* frame = mix_buffer + size_t { first_frame } * s.channels;
    // One rounding-mode change for the whole call rather than one per frame.
    const SwapInt24Converter converter;
    uint32_t left = frame_count;
    while (left > 0) {
        // One run: the frames up to the end of this packet.
        const uint32_t run = std::min(left, s.frames_per_packet - block);
        if (uint8_t* payload = s.payload_addresses[position]) {
            for (uint32_t v = block; v < block + run; ++v, frame += s.channels) {
                if (!s.dual_wire) {
                    converter.convert(frame, block_quadlets_at(payload, v, s.block_quadlets), s.channels);
                    continue;
                }
                int32_t* quadlets = block_quadlets_at(payload, v / 2, s.block_quadlets);
                for (uint32_t k = 0; k < s.channels; ++k)
                    quadlets[2 * k + (v % 2)] = Float32ToSwapInt24Truncated(frame[k]);
            }
        } else {
            frame += size_t { run } * s.channels;
        }
        left -= run;
        block = 0;
        position = position + 1 == s.slot_count ? 0 : position + 1;
    }
    return ClipOutcome::kWritten;
}

}   // namespace krel::sorn
