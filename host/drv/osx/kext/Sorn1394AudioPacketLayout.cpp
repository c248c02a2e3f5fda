#include "Sorn1394AudioPacketLayout.h"

#include "Sorn1394AudioBlitter.h"
#include "Sorn1394AudioRules512.h"

#include <cassert>
#include <cstdint>

#if defined(__SSE2__)
#define SORN_PACKET_LAYOUT_X86 1
#endif

namespace {

#if defined(SORN_PACKET_LAYOUT_X86)

// GCC 12 reports the deliberately undefined pass-through operands inside its AVX-512 intrinsics.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

// The tables of the packet's vectors. Quadlet q lies in block q / block_quadlets, at lane
// q % block_quadlets of it, and holds a sample when that lane is below `channels` (and q lies in
// the packet): sample block * channels + lane. Sixteen quadlets in a row hold at most sixteen
// samples in a row, so one load of sixteen from the vector's first sample on has all of them.
SORN_AVX512 void build_tables(uint32_t channels, uint32_t block_quadlets, uint32_t quadlets, uint32_t vectors,
    int32_t (*index)[16], uint32_t* first, uint16_t* lanes)
{
    // q / block_quadlets by multiplying with the reciprocal: (q + 0.5) / block_quadlets lies at
    // least 0.5 / block_quadlets from a whole number, far more than the product's rounding error
    // for the few thousand quadlets a packet has, so truncating gives the exact quotient.
    const __m512 reciprocal = _mm512_set1_ps(1.0f / static_cast<float>(block_quadlets));
    const __m512i bq = _mm512_set1_epi32(static_cast<int32_t>(block_quadlets));
    const __m512i ch = _mm512_set1_epi32(static_cast<int32_t>(channels));
    const __m512i end = _mm512_set1_epi32(static_cast<int32_t>(quadlets));
    const __m512i ramp = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (uint32_t v = 0; v < vectors; ++v) {
        const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(16 * v)), ramp);
        const __m512i block = _mm512_cvttps_epi32(
            _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(q), _mm512_set1_ps(0.5f)), reciprocal));
        const __m512i lane = _mm512_sub_epi32(q, _mm512_mullo_epi32(block, bq));
        const __m512i sample = _mm512_add_epi32(_mm512_mullo_epi32(block, ch), lane);
        const __mmask16 holds = _mm512_cmplt_epi32_mask(lane, ch) & _mm512_cmplt_epi32_mask(q, end);
        // The first sample is the smallest: the lanes without one count as the largest.
        const uint32_t start = holds == 0
            ? 0
            : static_cast<uint32_t>(_mm512_reduce_min_epi32(_mm512_mask_blend_epi32(holds, _mm512_set1_epi32(INT32_MAX), sample)));
        _mm512_store_si512(index[v], _mm512_maskz_sub_epi32(holds, sample, _mm512_set1_epi32(static_cast<int32_t>(start))));
        first[v] = start;
        lanes[v] = holds;
    }
}

// `placed` into the lanes `lanes` of `to`, with a store no wider than those lanes (a masked store
// reaching past them still costs the lines it spans).
SORN_AVX512 inline void store_lanes(int32_t* to, __m512i placed, __mmask16 lanes)
{
    if (lanes > 0xFF)
        _mm512_mask_storeu_epi32(to, lanes, placed);
    else
        _mm256_mask_storeu_epi32(to, static_cast<__mmask8>(lanes), _mm512_castsi512_si256(placed));
}

// One vector of a packet: its samples from `from` on, placed by `index`.
SORN_AVX512 inline void place_vector(const int32_t* from, int32_t* to, __m512i index, __mmask16 lanes)
{
    store_lanes(to, _mm512_permutexvar_epi32(index, _mm512_loadu_si512(from)), lanes);
}

// Packets of kVectors vectors (0: any number, read from the tables per packet). With the count
// known here the tables stay in registers across the packets: reading them again after each
// packet's masked stores costs more than the stores.
template <uint32_t kVectors>
SORN_AVX512 void place_packets(const int32_t* samples, uint32_t samples_per_packet, uint8_t* const* payloads,
    uint32_t slot_count, uint32_t position, uint32_t packets, uint32_t header_bytes, uint32_t vectors,
    const int32_t (*index)[16], const uint32_t* first, const uint16_t* lanes)
{
    constexpr uint32_t kHeld = kVectors ? kVectors : 1;
    __m512i held_index[kHeld];
    uint32_t held_first[kHeld];
    __mmask16 held_lanes[kHeld];
    for (uint32_t v = 0; v < kVectors; ++v) {
        held_index[v] = _mm512_load_si512(index[v]);
        held_first[v] = first[v];
        held_lanes[v] = lanes[v];
    }
    for (uint32_t p = 0; p < packets; ++p, samples += samples_per_packet) {
        if (uint8_t* payload = payloads[position]) {
            // Payloads are quadlet aligned, so the cast names real int32 storage.
            int32_t* block0 = reinterpret_cast<int32_t*>(payload + header_bytes);
            if constexpr (kVectors != 0) {
                for (uint32_t v = 0; v < kVectors; ++v)
                    place_vector(samples + held_first[v], block0 + 16 * v, held_index[v], held_lanes[v]);
            } else {
                for (uint32_t v = 0; v < vectors; ++v)
                    place_vector(samples + first[v], block0 + 16 * v, _mm512_load_si512(index[v]), lanes[v]);
            }
        }
        position = position + 1 == slot_count ? 0 : position + 1;
    }
}

// Packets of at most 32 samples straight from the mix buffer: each packet's frames converted into
// two vectors (the loads masked to the packet's samples, so none reads past the last packet), and
// each vector of the packet picked from those two. kVectors as above (at most 4 here).
template <uint32_t kVectors, sorn_rules512::Convert kRule>
SORN_AVX512 void place_packet_frames(const float* frames, uint32_t samples_per_packet, uint8_t* const* payloads,
    uint32_t slot_count, uint32_t position, uint32_t packets, uint32_t header_bytes, const int32_t (*index)[16],
    const uint32_t* first, const uint16_t* lanes)
{
    __m512i held_index[kVectors];
    __mmask16 held_lanes[kVectors];
    for (uint32_t v = 0; v < kVectors; ++v) {
        // The tables count from each vector's first sample; here from the packet's.
        held_index[v] = _mm512_add_epi32(_mm512_load_si512(index[v]), _mm512_set1_epi32(static_cast<int32_t>(first[v])));
        held_lanes[v] = lanes[v];
    }
    const __mmask16 low = samples_per_packet >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << samples_per_packet) - 1);
    const __mmask16 high = samples_per_packet <= 16 ? 0 : static_cast<__mmask16>((1ull << (samples_per_packet - 16)) - 1);
    for (uint32_t p = 0; p < packets; ++p, frames += samples_per_packet) {
        const __m512i a = kRule(_mm512_maskz_loadu_ps(low, frames));
        const __m512i b = high != 0 ? kRule(_mm512_maskz_loadu_ps(high, frames + 16)) : _mm512_setzero_si512();
        if (uint8_t* payload = payloads[position]) {
            int32_t* block0 = reinterpret_cast<int32_t*>(payload + header_bytes);
            for (uint32_t v = 0; v < kVectors; ++v)
                store_lanes(block0 + 16 * v, _mm512_permutex2var_epi32(a, held_index[v], b), held_lanes[v]);
        }
        position = position + 1 == slot_count ? 0 : position + 1;
    }
}

#pragma GCC diagnostic pop

#endif

}   // namespace

PacketFrameLayout::PacketFrameLayout(uint32_t channels, [[maybe_unused]] uint32_t block_quadlets,
    [[maybe_unused]] uint32_t frames)
{
    assert(channels > 0 && channels <= block_quadlets);
#if defined(SORN_PACKET_LAYOUT_X86)
    const uint64_t quadlets = uint64_t { block_quadlets } * frames;
    if (AudioFloatActivePath() != AudioFloatPath::kAVX512 || quadlets == 0 || quadlets > 16 * kMaxVectors)
        return;
    m_vectors = static_cast<uint32_t>((quadlets + 15) / 16);
    m_samples = channels * frames;
    build_tables(channels, block_quadlets, static_cast<uint32_t>(quadlets), m_vectors, m_index, m_first, m_lanes);
#endif
}

// Off x86 no layout is available, so neither placing function is called.
void PacketFrameLayout::place([[maybe_unused]] const int32_t* samples, [[maybe_unused]] uint8_t* const* payloads,
    [[maybe_unused]] uint32_t slot_count, [[maybe_unused]] uint32_t position, [[maybe_unused]] uint32_t packets,
    [[maybe_unused]] uint32_t header_bytes) const
{
    assert(available() && position < slot_count);
#if defined(SORN_PACKET_LAYOUT_X86)
    // The packets of the common layouts (two channels, up to eighteen, at up to 96 kHz) have their
    // own loops; wider packets read their tables as they go.
    auto* const place = [&] {
        switch (m_vectors) {
        case 1: return place_packets<1>;
        case 2: return place_packets<2>;
        case 3: return place_packets<3>;
        case 4: return place_packets<4>;
        case 5: return place_packets<5>;
        case 6: return place_packets<6>;
        case 10: return place_packets<10>;
        case 19: return place_packets<19>;
        default: return place_packets<0>;
        }
    }();
    place(samples, m_samples, payloads, slot_count, position, packets, header_bytes, m_vectors, m_index, m_first, m_lanes);
#endif
}

void PacketFrameLayout::place_frames([[maybe_unused]] const float* frames, [[maybe_unused]] Rule rule,
    [[maybe_unused]] uint8_t* const* payloads, [[maybe_unused]] uint32_t slot_count, [[maybe_unused]] uint32_t position,
    [[maybe_unused]] uint32_t packets, [[maybe_unused]] uint32_t header_bytes) const
{
    assert(places_frames() && position < slot_count);
#if defined(SORN_PACKET_LAYOUT_X86)
    using Place = void (*)(const float*, uint32_t, uint8_t* const*, uint32_t, uint32_t, uint32_t, uint32_t,
        const int32_t (*)[16], const uint32_t*, const uint16_t*);
    static constexpr Place kRounded[] = { place_packet_frames<1, sorn_rules512::rounded>,
        place_packet_frames<2, sorn_rules512::rounded>, place_packet_frames<3, sorn_rules512::rounded>,
        place_packet_frames<4, sorn_rules512::rounded> };
    static constexpr Place kTruncated[] = { place_packet_frames<1, sorn_rules512::truncated>,
        place_packet_frames<2, sorn_rules512::truncated>, place_packet_frames<3, sorn_rules512::truncated>,
        place_packet_frames<4, sorn_rules512::truncated> };
    const Place place = (rule == Rule::kRounding ? kRounded : kTruncated)[m_vectors - 1];
    place(frames, m_samples, payloads, slot_count, position, packets, header_bytes, m_index, m_first, m_lanes);
#endif
}
