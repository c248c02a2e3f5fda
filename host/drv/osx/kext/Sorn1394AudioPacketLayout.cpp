#include "Sorn1394AudioPacketLayout.h"

#include "Sorn1394AudioBlitter.h"
#include "Sorn1394AudioRules512.h"

#include <cassert>
#include <algorithm>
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

// Quadlet q of a packet lies in block q / block_quadlets, at lane q % block_quadlets of it, and
// holds a sample when that lane is below `channels` (and q lies in the packet): sample
// block * channels + lane.
struct PacketQuadlets {
    __m512 reciprocal;
    __m512i block_quadlets, channels, end;
};

SORN_AVX512 inline PacketQuadlets packet_quadlets(uint32_t channels, uint32_t block_quadlets, uint32_t quadlets)
{
    return { _mm512_set1_ps(1.0f / static_cast<float>(block_quadlets)), _mm512_set1_epi32(static_cast<int32_t>(block_quadlets)),
        _mm512_set1_epi32(static_cast<int32_t>(channels)), _mm512_set1_epi32(static_cast<int32_t>(quadlets)) };
}

// The samples of vector v's quadlets (quadlets 16v to 16v + 15), counted from the packet's first,
// and the lanes that hold one.
SORN_AVX512 inline __m512i vector_samples(const PacketQuadlets& packet, uint32_t v, __mmask16& holds)
{
    const __m512i q = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(16 * v)),
        _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    // q / block_quadlets by multiplying with the reciprocal: (q + 0.5) / block_quadlets lies at
    // least 0.5 / block_quadlets from a whole number, far more than the product's rounding error
    // for the few thousand quadlets a packet has, so truncating gives the exact quotient.
    const __m512i block = _mm512_cvttps_epi32(
        _mm512_mul_ps(_mm512_add_ps(_mm512_cvtepi32_ps(q), _mm512_set1_ps(0.5f)), packet.reciprocal));
    const __m512i lane = _mm512_sub_epi32(q, _mm512_mullo_epi32(block, packet.block_quadlets));
    holds = _mm512_cmplt_epi32_mask(lane, packet.channels) & _mm512_cmplt_epi32_mask(q, packet.end);
    return _mm512_add_epi32(_mm512_mullo_epi32(block, packet.channels), lane);
}

// The register path's tables: each lane's sample counted from the packet's first.
SORN_AVX512 void build_packet_tables(
    uint32_t channels, uint32_t block_quadlets, uint32_t quadlets, uint32_t vectors, int32_t (*index)[16], uint16_t* lanes)
{
    const PacketQuadlets packet = packet_quadlets(channels, block_quadlets, quadlets);
    for (uint32_t v = 0; v < vectors; ++v) {
        __mmask16 holds;
        const __m512i sample = vector_samples(packet, v, holds);
        _mm512_store_si512(index[v], _mm512_maskz_mov_epi32(holds, sample));
        lanes[v] = holds;
    }
}

// The wider packets' tables: each vector's first sample, each lane's sample counted from that one,
// and the samples from the first to the last one the vector holds. Sixteen quadlets in a row hold
// at most sixteen samples in a row, so one load of sixteen from the vector's first sample on has
// all of them.
SORN_AVX512 void build_vector_tables(uint32_t channels, uint32_t block_quadlets, uint32_t quadlets, uint32_t vectors,
    int32_t (*index)[16], uint32_t* first, uint16_t* lanes, uint16_t* loads)
{
    const PacketQuadlets packet = packet_quadlets(channels, block_quadlets, quadlets);
    for (uint32_t v = 0; v < vectors; ++v) {
        __mmask16 holds;
        const __m512i sample = vector_samples(packet, v, holds);
        // The first sample is the smallest: the lanes without one count as the largest.
        const uint32_t start = holds == 0
            ? 0
            : static_cast<uint32_t>(_mm512_reduce_min_epi32(_mm512_mask_blend_epi32(holds, _mm512_set1_epi32(INT32_MAX), sample)));
        const __m512i from_first = _mm512_maskz_sub_epi32(holds, sample, _mm512_set1_epi32(static_cast<int32_t>(start)));
        _mm512_store_si512(index[v], from_first);
        first[v] = start;
        lanes[v] = holds;
        // The samples from the first to the last one placed.
        const uint32_t last = holds == 0 ? 0 : static_cast<uint32_t>(_mm512_reduce_max_epi32(from_first));
        loads[v] = holds == 0 ? 0 : static_cast<uint16_t>((2u << last) - 1);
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

// A rule as the placing loops call it: the full rule, or the one without clamps that notes in
// `spill` whether a value needed them.
template <sorn_rules512::Convert kRule>
struct FullRule {
    SORN_AVX512 __m512i operator()(__m512 samples) { return kRule(samples); }
};

template <sorn_rules512::ConvertUnclamped kRule>
struct UnclampedRule {
    __m512i spill;
    SORN_AVX512 __m512i operator()(__m512 samples) { return kRule(samples, spill); }
};

// Packets of at most 32 samples straight from the mix buffer: each packet's frames converted into
// two vectors (one with kTwoLoads false; the loads masked to the packet's samples, so none reads
// past the last packet), and each of the packet's kVectors vectors picked from those two.
template <uint32_t kVectors, bool kTwoLoads, typename Rule>
SORN_AVX512 inline void place_packets_with(Rule& rule, const float* frames, uint32_t samples_per_packet,
    uint8_t* const* payloads, uint32_t slot_count, uint32_t position, uint32_t packets, uint32_t header_bytes,
    const __m512i* index, const __mmask16* lanes)
{
    const __mmask16 low = samples_per_packet >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << samples_per_packet) - 1);
    const __mmask16 high = samples_per_packet <= 16 ? 0 : static_cast<__mmask16>((1ull << (samples_per_packet - 16)) - 1);
    // The packets up to the end of the payload table, then those from its start on.
    for (uint32_t left = packets; left > 0; position = 0) {
        const uint32_t run = std::min(left, slot_count - position);
        uint8_t* const* payload = payloads + position;
        for (uint32_t p = 0; p < run; ++p, frames += samples_per_packet) {
            const __m512i a = rule(_mm512_maskz_loadu_ps(low, frames));
            if (!payload[p])
                continue;
            int32_t* block0 = reinterpret_cast<int32_t*>(payload[p] + header_bytes);
            if constexpr (kTwoLoads) {
                const __m512i b = rule(_mm512_maskz_loadu_ps(high, frames + 16));
                for (uint32_t v = 0; v < kVectors; ++v)
                    store_lanes(block0 + 16 * v, _mm512_permutex2var_epi32(a, index[v], b), lanes[v]);
            } else {
                for (uint32_t v = 0; v < kVectors; ++v)
                    store_lanes(block0 + 16 * v, _mm512_permutexvar_epi32(index[v], a), lanes[v]);
            }
        }
        left -= run;
    }
}

// Values seldom need the clamps: the packets are placed without them, and placed again with the
// full rule when one did (every lane the first pass wrote is written again).
template <uint32_t kVectors, sorn_rules512::Convert kRule, sorn_rules512::ConvertUnclamped kUnclamped, bool kTwoLoads>
SORN_AVX512 void place_packet_frames(const float* frames, uint32_t samples_per_packet, uint8_t* const* payloads,
    uint32_t slot_count, uint32_t position, uint32_t packets, uint32_t header_bytes, const int32_t (*index)[16],
    const uint16_t* lanes)
{
    __m512i held_index[kVectors];
    __mmask16 held_lanes[kVectors];
    for (uint32_t v = 0; v < kVectors; ++v) {
        held_index[v] = _mm512_load_si512(index[v]);
        held_lanes[v] = lanes[v];
    }
    UnclampedRule<kUnclamped> unclamped { _mm512_setzero_si512() };
    place_packets_with<kVectors, kTwoLoads>(unclamped, frames, samples_per_packet, payloads, slot_count, position,
        packets, header_bytes, held_index, held_lanes);
    if (__builtin_expect(sorn_rules512::spilled(unclamped.spill), 0)) {
        FullRule<kRule> full;
        place_packets_with<kVectors, kTwoLoads>(full, frames, samples_per_packet, payloads, slot_count, position,
            packets, header_bytes, held_index, held_lanes);
    }
}

// Wider packets are placed a batch at a time: the first blocks of its packets are looked up first,
// so that the placing loops neither test for a missing payload nor wrap the position.
constexpr uint32_t kBatch = 16;

struct BatchBlocks {
    int32_t* first[kBatch];
    // Where the vectors of a packet without a payload go.
    alignas(64) int32_t unused[16 * PacketFrameLayout::kMaxVectors];
};

// The first blocks of `count` (at most kBatch) packets from `position` on; the position after them.
inline uint32_t look_up_blocks(BatchBlocks& blocks, uint8_t* const* payloads, uint32_t slot_count, uint32_t position,
    uint32_t count, uint32_t header_bytes)
{
    for (uint32_t p = 0; p < count; ++p) {
        // Payloads are quadlet aligned, so the cast names real int32 storage.
        uint8_t* payload = payloads[position];
        blocks.first[p] = payload ? reinterpret_cast<int32_t*>(payload + header_bytes) : blocks.unused;
        position = position + 1 == slot_count ? 0 : position + 1;
    }
    return position;
}

// One vector of each packet of a batch, straight from the mix buffer: loaded from the vector's
// first sample on (masked to the samples it places, so none reads past the packet), picked into
// its lanes by `index_table`, converted and stored, with a store no wider than kWide says. (The
// table comes by address: a function with a vector parameter returns with the registers' upper
// halves in use, and the SSE code the engine runs next would pay for that until something
// cleared them.)
template <sorn_rules512::Convert kRule, bool kWide>
SORN_AVX512 inline void place_vector_of_batch(const float* from, uint32_t samples_per_packet, int32_t* const* blocks,
    uint32_t batch, uint32_t offset, const int32_t* index_table, __mmask16 loads, __mmask16 lanes)
{
    const __m512i index = _mm512_load_si512(index_table);
    for (uint32_t p = 0; p < batch; ++p, from += samples_per_packet) {
        const __m512i placed = kRule(_mm512_permutexvar_ps(index, _mm512_maskz_loadu_ps(loads, from)));
        if constexpr (kWide)
            _mm512_mask_storeu_epi32(blocks[p] + offset, lanes, placed);
        else
            _mm256_mask_storeu_epi32(blocks[p] + offset, static_cast<__mmask8>(lanes), _mm512_castsi512_si256(placed));
    }
}

// Packets of more samples, vector by vector: for each vector of the packet its tables once, then
// that vector of every packet in the batch (the batch's samples and blocks stay in the first
// cache level). Converting the samples once into a buffer and placing them from there costs
// more: the buffer's stores and loads outweigh the few conversions they save.
template <sorn_rules512::Convert kRule>
SORN_AVX512 void place_vector_frames(const float* frames, uint32_t samples_per_packet, uint8_t* const* payloads,
    uint32_t slot_count, uint32_t position, uint32_t packets, uint32_t header_bytes, uint32_t vectors,
    const int32_t (*index)[16], const uint32_t* first, const uint16_t* lanes, const uint16_t* loads)
{
    BatchBlocks blocks;
    for (uint32_t done = 0; done < packets;) {
        const uint32_t batch = std::min(kBatch, packets - done);
        position = look_up_blocks(blocks, payloads, slot_count, position, batch, header_bytes);
        for (uint32_t v = 0; v < vectors; ++v) {
            const auto place = lanes[v] > 0xFF ? place_vector_of_batch<kRule, true> : place_vector_of_batch<kRule, false>;
            place(frames + first[v], samples_per_packet, blocks.first, batch, 16 * v, index[v], loads[v], lanes[v]);
        }
        frames += size_t { batch } * samples_per_packet;
        done += batch;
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
    if (in_registers())
        build_packet_tables(channels, block_quadlets, static_cast<uint32_t>(quadlets), m_vectors, m_index, m_lanes);
    else
        build_vector_tables(channels, block_quadlets, static_cast<uint32_t>(quadlets), m_vectors, m_index, m_first, m_lanes, m_loads);
#endif
}

// Off x86 no layout is available, so place() is never called there.
void PacketFrameLayout::place([[maybe_unused]] const float* frames, [[maybe_unused]] Rule rule,
    [[maybe_unused]] uint8_t* const* payloads, [[maybe_unused]] uint32_t slot_count, [[maybe_unused]] uint32_t position,
    [[maybe_unused]] uint32_t packets, [[maybe_unused]] uint32_t header_bytes) const
{
    assert(available() && position < slot_count);
#if defined(SORN_PACKET_LAYOUT_X86)
    const bool rounding = rule == Rule::kRounding;
    if (in_registers()) {
        using Place = void (*)(const float*, uint32_t, uint8_t* const*, uint32_t, uint32_t, uint32_t, uint32_t,
            const int32_t (*)[16], const uint16_t*);
        // [rounding][two loads][vectors - 1]
        static constexpr Place kPlace[2][2][4] = {
            { { place_packet_frames<1, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, false>, place_packet_frames<2, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, false>,
                  place_packet_frames<3, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, false>, place_packet_frames<4, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, false> },
                { place_packet_frames<1, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, true>, place_packet_frames<2, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, true>,
                    place_packet_frames<3, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, true>, place_packet_frames<4, sorn_rules512::truncated, sorn_rules512::truncated_unclamped, true> } },
            { { place_packet_frames<1, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, false>, place_packet_frames<2, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, false>,
                  place_packet_frames<3, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, false>, place_packet_frames<4, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, false> },
                { place_packet_frames<1, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, true>, place_packet_frames<2, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, true>,
                    place_packet_frames<3, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, true>, place_packet_frames<4, sorn_rules512::rounded, sorn_rules512::rounded_unclamped, true> } },
        };
        kPlace[rounding][m_samples > 16][m_vectors - 1](
            frames, m_samples, payloads, slot_count, position, packets, header_bytes, m_index, m_lanes);
        return;
    }
    const auto place = rounding ? place_vector_frames<sorn_rules512::rounded> : place_vector_frames<sorn_rules512::truncated>;
    place(frames, m_samples, payloads, slot_count, position, packets, header_bytes, m_vectors, m_index, m_first, m_lanes, m_loads);
#endif
}
