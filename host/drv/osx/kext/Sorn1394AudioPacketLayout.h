#pragma once

// Where clipOutputSamples' frames go in a whole packet: converted straight from the mix buffer and
// placed with masked vector stores. A frame's samples lie in the first quadlets of its block, and
// every other quadlet of the packet (the MIDI quadlet the packet path fills, any spare ones) is
// left as it is, so a packet is written in a few wide stores instead of one narrow copy per frame,
// and without a buffer in between. Only where the
// AVX-512 conversion path is active (its masked stores never touch the quadlets they leave out)
// and a packet spans at most kMaxVectors vectors of sixteen quadlets; elsewhere available() is
// false and the frames are copied one by one.

#include <cstdint>

class PacketFrameLayout {
public:
    // Packets of `frames` blocks of `block_quadlets` quadlets, whose first `channels` quadlets are
    // the frame's samples (channels <= block_quadlets).
    PacketFrameLayout(uint32_t channels, uint32_t block_quadlets, uint32_t frames);

    bool available() const { return m_vectors != 0; }

    enum class Rule { kRounding, kTruncating };

    // `packets` whole packets in a row: their frames * channels float samples each, in frame order,
    // from `frames`, converted by `rule` (the rounding rule with the rounding mode set, see
    // SwapInt24Converter) into the packets at positions `position` on of the payload table
    // (slot_count entries; a null entry skips its packet), whose first block lies `header_bytes`
    // into the payload. Only where available().
    void place(const float* frames, Rule rule, uint8_t* const* payloads, uint32_t slot_count, uint32_t position,
        uint32_t packets, uint32_t header_bytes) const;

    static constexpr uint32_t kMaxVectors = 32;

private:
    // Packets of at most 32 samples are placed from registers, each packet's samples loaded once.
    bool in_registers() const { return m_samples <= 32 && m_vectors <= 4; }

    // For the packet's vector v (quadlets 16v to 16v + 15): which of its lanes hold a sample and
    // each lane's sample, counted from the packet's first where in_registers(); otherwise also the
    // vector's first sample, the lanes' samples counted from that one, and the samples from the
    // first to the last one it holds.
    alignas(64) int32_t m_index[kMaxVectors][16];
    uint32_t m_first[kMaxVectors];
    uint16_t m_lanes[kMaxVectors];
    uint16_t m_loads[kMaxVectors];
    uint32_t m_vectors = 0;
    uint32_t m_samples = 0;   // per packet
};
