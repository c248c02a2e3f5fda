#include "Sorn1394AudioClip.h"

#include "Sorn1394AudioBlitter.h"
#include "Sorn1394AudioPacketLayout.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <optional>

namespace krel::sorn {

namespace {

constexpr size_t kCIPHeaderBytes = 8;
// Samples converted at once into a stack buffer before they are spread over their blocks.
constexpr uint32_t kChunkSamples = 1024;

int32_t* block_quadlets_at(uint8_t* payload, size_t block, size_t block_quadlets)
{
    // Payloads are quadlet aligned, so the cast names real int32 storage.
    return reinterpret_cast<int32_t*>(payload + kCIPHeaderBytes + block * block_quadlets * 4);
}

// `count` quadlets (at least four) as 16-byte copies, the last one overlapping the one before it:
// a few moves inline where a library copy of a size known only at run time costs a call per frame.
void copy_quadlets(int32_t* to, const int32_t* from, uint32_t count)
{
    uint32_t i = 0;
    for (; i + 4 < count; i += 4)
        std::memcpy(to + i, from + i, 16);
    std::memcpy(to + count - 4, from + count - 4, 16);
}

// Normal mode: frame v's channels into the first quadlets of block v (kChannels 0: any width of
// four or more).
template <uint32_t kChannels>
void spread_frames(const int32_t* samples, uint8_t* payload, uint32_t first_block, uint32_t frames,
    uint32_t channels, uint32_t block_quadlets)
{
    const uint32_t width = kChannels ? kChannels : channels;
    int32_t* quadlets = block_quadlets_at(payload, first_block, block_quadlets);
    for (uint32_t f = 0; f < frames; ++f, samples += width, quadlets += block_quadlets) {
        if (kChannels)
            std::memcpy(quadlets, samples, size_t { kChannels } * 4);
        else
            copy_quadlets(quadlets, samples, width);
    }
}

void spread_dual_wire(const int32_t* samples, uint8_t* payload, uint32_t v, uint32_t frames, uint32_t channels,
    uint32_t block_quadlets)
{
    for (uint32_t end = v + frames; v < end; ++v, samples += channels) {
        int32_t* quadlets = block_quadlets_at(payload, v / 2, block_quadlets) + (v % 2);
        for (uint32_t k = 0; k < channels; ++k)
            quadlets[2 * k] = samples[k];
    }
}

// Where the next converted frame goes: packet position and block.
struct Cursor {
    uint32_t position;
    uint32_t block;
};

// Converted frames into their blocks, packet run by packet run (a run ends at a packet boundary).
// Spread is one of the functions above; the width is a template argument so that the copy of each
// frame has a size known here.
template <void (*Spread)(const int32_t*, uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t)>
void spread_runs(const int32_t* from, uint32_t frames, Cursor& at, const CLIP_SEND_STREAM& s)
{
    for (uint32_t rest = frames; rest > 0;) {
        const uint32_t run = std::min(rest, s.frames_per_packet - at.block);
        if (uint8_t* payload = s.payload_addresses[at.position])
            Spread(from, payload, at.block, run, s.channels, s.block_quadlets);
        from += size_t { run } * s.channels;
        rest -= run;
        at.block += run;
        if (at.block == s.frames_per_packet) {
            at.block = 0;
            at.position = at.position + 1 == s.slot_count ? 0 : at.position + 1;
        }
    }
}

void spread(const int32_t* from, uint32_t frames, Cursor& at, const CLIP_SEND_STREAM& s)
{
    if (s.dual_wire)
        return spread_runs<spread_dual_wire>(from, frames, at, s);
    switch (s.channels) {
    case 1:
        return spread_runs<spread_frames<1>>(from, frames, at, s);
    case 2:
        return spread_runs<spread_frames<2>>(from, frames, at, s);
    case 3:
        return spread_runs<spread_frames<3>>(from, frames, at, s);
    case 8:
        return spread_runs<spread_frames<8>>(from, frames, at, s);
    default:
        return spread_runs<spread_frames<0>>(from, frames, at, s);
    }
}

// Splits `frames` frames from the cursor on into the run before the first packet boundary, the
// whole packets after it and the run after the last one: partial(first, count) for each run (it
// moves the cursor on), whole(first, packets) for the packets, starting at the cursor's position.
// `first` counts frames from the first of them.
template <typename Partial, typename Whole>
void by_whole_packets(uint32_t frames, Cursor& at, const CLIP_SEND_STREAM& s, Partial&& partial, Whole&& whole)
{
    uint32_t done = 0;
    if (at.block != 0) {
        done = std::min(frames, s.frames_per_packet - at.block);
        partial(0, done);
    }
    if (const uint32_t packets = (frames - done) / s.frames_per_packet; packets > 0) {
        whole(done, packets);
        at.position = static_cast<uint32_t>((uint64_t { at.position } + packets) % s.slot_count);
        done += packets * s.frames_per_packet;
    }
    if (done < frames)
        partial(done, frames - done);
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

    // The frame's place in the ring from the aligned mark, without the 64-bit divisions that
    // showed in the profile of small calls: unsigned arithmetic wraps to the right value, since
    // the result lies below frames_per_buffer.
    const uint32_t m = first_frame - s.sample_offset % s.frames_per_buffer
        + (first_frame < s.sample_offset % s.frames_per_buffer ? s.frames_per_buffer : 0);
    const uint32_t packets = m / s.frames_per_packet;
    uint32_t block = m % s.frames_per_packet;
    uint32_t position;
    if (s.position_mark < s.slot_count && packets < s.slot_count) {
        const uint32_t to_end = s.slot_count - s.position_mark;
        position = packets >= to_end ? packets - to_end : s.position_mark + packets;
    } else {
        position = static_cast<uint32_t>((uint64_t { s.position_mark } + packets) % s.slot_count);
    }

    const float* frame = mix_buffer + size_t { first_frame } * s.channels;
    // Frames of fewer than four channels, dual-wire samples and a source that is not float aligned
    // take the truncating rule; frames of four channels or more the rounding one.
    const bool truncating = s.dual_wire || s.channels < 4 || (reinterpret_cast<uintptr_t>(mix_buffer) & 3) != 0;
    // The rounding rule's one rounding-mode change for the whole call rather than one per frame;
    // the truncating rule needs none.
    std::optional<SwapInt24Converter> converter;
    if (!s.dual_wire && (!truncating || s.channels > kChunkSamples))
        converter.emplace();
    if (s.channels > kChunkSamples) {
        // Frames wider than the stack buffer: each straight into its block.
        for (uint32_t left = frame_count; left > 0;) {
            const uint32_t run = std::min(left, s.frames_per_packet - block);
            if (uint8_t* payload = s.payload_addresses[position]) {
                for (uint32_t v = block; v < block + run; ++v, frame += s.channels) {
                    if (!s.dual_wire) {
                        converter->convert(frame, block_quadlets_at(payload, v, s.block_quadlets), s.channels);
                        continue;
                    }
                    int32_t* quadlets = block_quadlets_at(payload, v / 2, s.block_quadlets);
                    for (uint32_t k = 0; k < s.channels; ++k) {
                        float sample;   // the mix buffer need not be float aligned
                        std::memcpy(&sample, frame + k, sizeof sample);
                        quadlets[2 * k + (v % 2)] = Float32ToSwapInt24Truncated(sample);
                    }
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

    Cursor at { position, block };
    // Whole packets go straight from the mix buffer into their blocks where the processor has the
    // wide masked stores for it; the runs before the first and after the last packet boundary, and
    // all frames elsewhere, are converted into a stack buffer and spread from there.
    const PacketFrameLayout layout(s.channels, s.block_quadlets, s.dual_wire ? 0 : s.frames_per_packet);
    alignas(64) int32_t converted[kChunkSamples];
    const auto convert_and_spread = [&](const float* from, uint32_t frames) {
        const uint32_t chunk_frames = kChunkSamples / s.channels;
        for (uint32_t left = frames; left > 0;) {
            const uint32_t run = std::min(left, chunk_frames);
            const uint32_t samples = run * s.channels;
            if (truncating)
                Float32ToSwapInt24Truncated_In_32_X86(from, converted, samples);
            else
                converter->convert(from, converted, samples);
            spread(converted, run, at, s);
            from += samples;
            left -= run;
        }
    };
    if (!layout.available()) {
        convert_and_spread(frame, frame_count);
        return ClipOutcome::kWritten;
    }
    const auto rule = truncating ? PacketFrameLayout::Rule::kTruncating : PacketFrameLayout::Rule::kRounding;
    by_whole_packets(
        frame_count, at, s,
        [&](uint32_t first, uint32_t count) { convert_and_spread(frame + size_t { first } * s.channels, count); },
        [&](uint32_t first, uint32_t packets) {
            layout.place(frame + size_t { first } * s.channels, rule, s.payload_addresses, s.slot_count, at.position,
                packets, kCIPHeaderBytes);
        });
    return ClipOutcome::kWritten;
}

}   // namespace krel::sorn
