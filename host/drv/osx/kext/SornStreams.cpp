// SornStreams: ring geometry, stream sizes and the isochronous packet path. The packet path runs
// in the group callbacks (isochronous context): bounded per-packet work, no allocation, no lock,
// no register access; logs only through the real-time log, behind its category flags.

#include "SornStreams.h"

#include <IOKit/firewire/IOFWDCL.h>

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "PWB_DriverLib.h"
#include "SornRealtimeClients.h"
#include "SornUtils.h"

namespace {

using namespace krel::sorn;

constexpr uint32_t kFile = kPWBFileSornInterfaceStreams;
constexpr uint32_t kSendLeadLimit = 7620;      // ticks: a data packet when the SYT lies closer
constexpr uint32_t kSendLeadTooShort = 3071;   // ticks: at or below, warn
constexpr uint32_t kSendLeadTooLong = 12287;   // ticks: above, error
constexpr uint32_t kNsPerCycle = 125000;
constexpr uint32_t kPageBytes = 4096;

uint32_t Category(const _SORN_STREAM_STRUCT* s, uint32_t level)
{
    return level | (s->direction == kSornStreamSend ? kPWBCatStreamTx : kPWBCatStreamRx) | (s->index & 0xF);
}

uint32_t LoadQuadlet(const uint8_t* p)
{
    uint32_t q;
    std::memcpy(&q, p, 4);
    return q;
}

void StoreQuadlet(uint8_t* p, uint32_t q) { std::memcpy(p, &q, 4); }

// An audio quadlet (big-endian, label byte ignored) as a sample in the top 24 bits.
int32_t QuadletToSample(const uint8_t* p)
{
    return static_cast<int32_t>(__builtin_bswap32(LoadQuadlet(p)) << 8);
}

// --- Audio quadlets of received data blocks into the engine's input buffer.
//
// Each audio quadlet becomes bswap(quadlet) << 8: the sample in the top 24 bits, the label byte
// dropped. The vector paths write a frame's channels with unaligned stores and cover a remainder by
// converting the frame's last vector again (the same values), so they never write outside the
// frame. They differ from the scalar path in speed only.

void SwapShiftScalar(const uint8_t* in, int32_t* out, uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k)
        out[k] = QuadletToSample(in + 4 * k);
}

#if defined(__SSE2__)

__m128i SwapShiftSSE2(__m128i q)
{
    // Swap the 16-bit halves of each lane, then the bytes of each half, then shift.
    q = _mm_shufflehi_epi16(_mm_shufflelo_epi16(q, 0xB1), 0xB1);
    q = _mm_or_si128(_mm_slli_epi16(q, 8), _mm_srli_epi16(q, 8));
    return _mm_slli_epi32(q, 8);
}

void FrameSSE2(const uint8_t* in, int32_t* out, uint32_t n)
{
    if (n < 4) {
        SwapShiftScalar(in, out, n);
        return;
    }
    auto one = [&](uint32_t k) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * k));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), SwapShiftSSE2(q));
    };
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4)
        one(k);
    if (k < n)
        one(n - 4);
}

// Dual-wire: quadlet 2k is channel k of the earlier frame, 2k + 1 of the later one.
void DualFrameSSE2(const uint8_t* in, int32_t* early, int32_t* late, uint32_t n)
{
    if (n < 4) {
        for (uint32_t k = 0; k < n; ++k) {
            early[k] = QuadletToSample(in + 8 * k);
            late[k] = QuadletToSample(in + 8 * k + 4);
        }
        return;
    }
    auto one = [&](uint32_t k) {
        const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(in + 8 * k));       // ch k, k+1
        const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(in + 8 * k + 16)); // ch k+2, k+3
        const __m128i e = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i l = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(early + k), SwapShiftSSE2(e));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(late + k), SwapShiftSSE2(l));
    };
    uint32_t k = 0;
    for (; k + 4 <= n; k += 4)
        one(k);
    if (k < n)
        one(n - 4);
}

#define SORN_AVX2 __attribute__((target("avx2")))

// One shuffle does the swap and the shift: byte 0 of each lane is cleared, bytes 1..3 take the
// quadlet's bytes 3, 2, 1.
SORN_AVX2 __m256i SwapShiftAVX2(__m256i q)
{
    const __m256i kSwapShift = _mm256_setr_epi8(-1, 3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13,
                                                -1, 3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13);
    return _mm256_shuffle_epi8(q, kSwapShift);
}

SORN_AVX2 __m128i SwapShiftSSSE3(__m128i q)
{
    const __m128i kSwapShift = _mm_setr_epi8(-1, 3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13);
    return _mm_shuffle_epi8(q, kSwapShift);
}

SORN_AVX2 void FrameAVX2(const uint8_t* in, int32_t* out, uint32_t n)
{
    if (n < 8) {
        if (n < 4) {
            SwapShiftScalar(in, out, n);
            return;
        }
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * (n - 4)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), SwapShiftSSSE3(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 4), SwapShiftSSSE3(b));
        return;
    }
    uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), SwapShiftAVX2(q));
    }
    if (k < n) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * (n - 8)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n - 8), SwapShiftAVX2(q));
    }
}

SORN_AVX2 void DualFrameAVX2(const uint8_t* in, int32_t* early, int32_t* late, uint32_t n)
{
    if (n < 4) {
        DualFrameSSE2(in, early, late, n);
        return;
    }
    // Eight quadlets hold channels k..k+3 of both frames; gather the even ones into the low half.
    const __m256i kSplit = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    for (uint32_t k = 0;; k += 4) {
        const uint32_t at = k + 4 <= n ? k : n - 4;
        __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 8 * at));
        q = _mm256_permutevar8x32_epi32(SwapShiftAVX2(q), kSplit);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(early + at), _mm256_castsi256_si128(q));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(late + at), _mm256_extracti128_si256(q, 1));
        if (k + 4 >= n)
            break;
    }
}

#undef SORN_AVX2

#endif

// The audio of `blocks` data blocks (`stride` bytes apart, the first at `block`) into the
// interleaved buffer from sample `position`, which wraps to 0 at `bufferSamples` (a whole number
// of frames). Returns the new position; `wrapped` tells whether it wrapped.
// Always inlined into the entry of its instruction set below, so that the frame converters inline
// into the block loop and their shuffle constants are loaded once.
template <void (*Frame)(const uint8_t*, int32_t*, uint32_t),
          void (*DualFrame)(const uint8_t*, int32_t*, int32_t*, uint32_t)>
__attribute__((always_inline)) inline uint32_t DecodeAudio(const uint8_t* block, uint32_t stride, uint32_t blocks, bool dualWire, uint32_t channels,
                     int32_t* buffer, uint32_t position, uint32_t bufferSamples, bool* wrapped)
{
    auto advance = [&] {
        position += channels;
        if (position >= bufferSamples) {
            position = 0;
            *wrapped = true;
        }
    };
    for (uint32_t b = 0; b < blocks; ++b, block += stride) {
        if (!dualWire) {
            Frame(block, buffer + position, channels);
            advance();
        } else {
            int32_t* early = buffer + position;
            advance();
            DualFrame(block, early, buffer + position, channels);
            advance();
        }
    }
    return position;
}

void DualFrameScalar(const uint8_t* in, int32_t* early, int32_t* late, uint32_t n)
{
    for (uint32_t k = 0; k < n; ++k)
        early[k] = QuadletToSample(in + 8 * k);
    for (uint32_t k = 0; k < n; ++k)
        late[k] = QuadletToSample(in + 8 * k + 4);
}

using DecodeAudioFn = uint32_t (*)(const uint8_t*, uint32_t, uint32_t, bool, uint32_t, int32_t*, uint32_t, uint32_t,
                                   bool*);

#define SORN_DECODE_AUDIO_ENTRY(name, attributes, frame, dualFrame)                                             \
    attributes uint32_t name(const uint8_t* block, uint32_t stride, uint32_t blocks, bool dualWire,               \
                             uint32_t channels, int32_t* buffer, uint32_t position, uint32_t bufferSamples,        \
                             bool* wrapped)                                                                       \
    {                                                                                                             \
        return DecodeAudio<frame, dualFrame>(block, stride, blocks, dualWire, channels, buffer, position,         \
                                             bufferSamples, wrapped);                                             \
    }

SORN_DECODE_AUDIO_ENTRY(DecodeAudioScalar, , SwapShiftScalar, DualFrameScalar)
#if defined(__SSE2__)
SORN_DECODE_AUDIO_ENTRY(DecodeAudioSSE2, , FrameSSE2, DualFrameSSE2)
SORN_DECODE_AUDIO_ENTRY(DecodeAudioAVX2, __attribute__((target("avx2"))), FrameAVX2, DualFrameAVX2)
#endif
#undef SORN_DECODE_AUDIO_ENTRY

DecodeAudioFn DecoderFor(SornVectorISA isa)
{
    switch (isa) {
#if defined(__SSE2__)
    case SornVectorISA::kAVX2:
        return DecodeAudioAVX2;
    case SornVectorISA::kSSE2:
        return DecodeAudioSSE2;
#endif
    default:
        return DecodeAudioScalar;
    }
}

// Asks for the cache lines of [p, p + bytes) ahead of use. The packets lie one per page, where the
// hardware prefetcher stops, and with many streams the rings and engine buffers outgrow the
// caches: fetching the next packet while this one is worked on hides most of the misses.
constexpr uint32_t kPrefetchPackets = 2; // how far ahead

template <int kWrite>
void PrefetchLines(const void* p, size_t bytes)
{
    const uint8_t* at = static_cast<const uint8_t*>(p);
    for (size_t off = 0; off < bytes; off += 64)
        __builtin_prefetch(at + off, kWrite, 3);
}

bool MIDILabelCarriesBytes(uint8_t label)
{
    return label >= kMIDILabelOneByte && label <= kMIDILabelThreeBytes;
}

uint32_t Modulo(int64_t value, uint32_t modulus)
{
    int64_t r = value % modulus;
    return static_cast<uint32_t>(r < 0 ? r + modulus : r);
}

} // namespace

bool SornVectorISASupported(SornVectorISA isa)
{
    switch (isa) {
    case SornVectorISA::kScalar:
        return true;
#if defined(__SSE2__)
    case SornVectorISA::kSSE2:
        return true;
    case SornVectorISA::kAVX2:
        return __builtin_cpu_supports("avx2");
#endif
    default:
        return false;
    }
}

SornVectorISA SornBestVectorISA()
{
    static const SornVectorISA best = SornVectorISASupported(SornVectorISA::kAVX2) ? SornVectorISA::kAVX2
        : SornVectorISASupported(SornVectorISA::kSSE2)                             ? SornVectorISA::kSSE2
                                                                                   : SornVectorISA::kScalar;
    return best;
}

SornRingGeometry SornComputeRingGeometry(uint32_t rate, uint32_t opMode)
{
    static constexpr uint32_t kPackets[4] = {10, 12, 14, 14};
    static constexpr uint32_t kInput[4] = {14, 16, 18, 20};
    static constexpr uint32_t kOutput[4] = {2, 6, 10, 14};
    const uint32_t mode = opMode > 3 ? 3 : opMode;
    SornRingGeometry g;
    g.groups = rate <= 48000 ? 100 : rate <= 96000 ? 50 : 25;
    g.packetsPerGroup = kPackets[mode];
    uint32_t extra = rate >= 176400 ? 4 : rate >= 88200 ? 2 : 0;
    g.inputOffsetFactor = kInput[mode] + extra;
    g.outputOffsetFactor = kOutput[mode] + extra;
    return g;
}

bool SornComputeStreamSizes(uint32_t rate, uint32_t audioChannels, uint32_t midiFlag, bool dualWire,
                            SornStreamSizes* sizes)
{
    const uint64_t wireDBS = dualWire ? uint64_t(audioChannels) * 2 + midiFlag : uint64_t(audioChannels) + midiFlag;
    const uint32_t maxBlocks = SamplingRateToSamplesPerFrameMax(rate);
    const uint32_t blocks = dualWire ? maxBlocks / 2 : maxBlocks;
    // A wire DBS of 0 would divide by zero on every packet; above 255 it cannot be carried in the
    // CIP byte. Either way the stream cannot run.
    if (wireDBS == 0 || wireDBS > 255 || blocks == 0)
        return false;
    const uint64_t payload = wireDBS * blocks;
    const uint64_t receiveSlot = payload * 4 + 24;
    if (receiveSlot > kPageBytes)
        return false; // a slot must lie within one page
    sizes->wireDBS = static_cast<uint32_t>(wireDBS);
    sizes->maxDataBlocks = maxBlocks;
    sizes->blocksPerPacket = blocks;
    sizes->payloadQuadlets = static_cast<uint32_t>(payload);
    sizes->sendSlotBytes = static_cast<uint32_t>(payload * 4 + 8);
    sizes->receiveSlotBytes = static_cast<uint32_t>(receiveSlot);
    // The whole data packet of the blocking transmission, CIP header and isochronous header
    // included, so that the claim covers what is really sent.
    sizes->bandwidthPacketBytes = static_cast<uint32_t>(payload * 4 + 12);
    return true;
}

void SornStreams::ResetRecords()
{
    std::memset(static_cast<void*>(send), 0, sizeof(send));
    std::memset(static_cast<void*>(receive), 0, sizeof(receive));
    sendCount = 0;
    receiveCount = 0;
    masterReceive = 0;
}

void SornStreams::ResetSYTTracking()
{
    std::memset(syt.distances, 0, sizeof(syt.distances));
    syt.writeIndex = 256;
    syt.readIndex = 0;
    syt.sum = 0;
    const uint32_t interval = GetSYTIntervalBySampleRate(rate);
    syt.average = static_cast<uint16_t>(SampleRateToSYTDifference(rate) * interval);
    syt.previousMasterSYT = kSytNoInfo;
    syt.collectionCount = 0;
    SornAtomicStore(syt.generation, 0u);
    SornAtomicStore(syt.engineReferenceTime, kSornNoTime);
    syt.lastMasterSYTTime = kSornNoTime;
}

void SornStreams::RequestRephase()
{
    for (uint32_t i = 0; i < sendCount && i < kSornMaxStreams; ++i)
        SornAtomicStore(send[i].rephaseRequest, 1u);
}

// ---------------------------------------------------------------------------------------------
// Receive

void SornStreams::ReadFirewireBuffers(ISOCH_GROUP_INFO* group)
{
    _SORN_STREAM_STRUCT* s = group->stream;
    const uint32_t P = s->packetsPerGroup;
    SORN_PACKET_INFO* packets = group->packets;
    const bool master = IsMaster(s);
    const bool running = engineRunning.load(std::memory_order_acquire);

    const uint32_t lastStamp = LoadQuadlet(packets[P - 1].slot);
    const uint32_t lastIndex = ((lastStamp >> CYCLE_STAMP_SECONDS_SHIFT) & CYCLE_STAMP_SECONDS_MASK) * kCyclesPerSecond
        + (lastStamp & CYCLE_STAMP_CYCLE_MASK) % kCyclesPerSecond;
    uint32_t cycleIndex = Modulo(int64_t(lastIndex) - (P - 1), kCircleCycles);
    uint64_t time = group->time - uint64_t(P - 1) * kNsPerCycle;

    if (s->state == kSornStarted)
        s->state = master ? kSornRecvMasterRunning : kSornRunning;
    s->previousCallbackTime = group->time;
    if (s->alignedWithEngine && !running)
        s->alignedWithEngine = 0;
    SornAtomicStore(s->callbackAge, 0u);

    const bool midi = midiEnabled && midiEnabled->load(std::memory_order_relaxed);
    const uint32_t wireDBS = s->cip[1];
    const uint32_t maxLength = 8 + s->payloadQuadlets * 4;
    const uint32_t channels = s->audioChannels;
    const uint32_t audioQuadlets = s->dualWire ? channels * 2 : channels;
    int32_t* buffer = static_cast<int32_t*>(s->engineBuffer);
    const uint32_t bufferSamples = s->engineBufferBytes / 4;
    bool midiReceived = false;
    const DecodeAudioFn decodeAudio = DecoderFor(vectorISA);
    const uint32_t packetSamples = s->blocksPerPacket * audioQuadlets; // of a full data packet

    for (uint32_t i = 0; i < P; ++i, cycleIndex = (cycleIndex + 1) % kCircleCycles, time += kNsPerCycle) {
        const uint8_t* slot = packets[i].slot;
        // The whole group arrived before this callback: fetch the packet two ahead, and the engine
        // buffer where its samples will go, while this one is decoded (both the next one's first).
        for (uint32_t ahead = i == 0 ? 1 : kPrefetchPackets; ahead <= kPrefetchPackets && i + ahead < P; ++ahead) {
            PrefetchLines<0>(packets[i + ahead].slot, maxLength + 8);
            const uint32_t position = s->samplePosition + packetSamples * ahead;
            if (s->alignedWithEngine && buffer && position < bufferSamples)
                PrefetchLines<1>(buffer + position, std::min(bufferSamples - position, packetSamples) * size_t(4));
        }
        // Cycles the bus went on without this stream (it lost them: the sender's counters may
        // run on as if nothing had happened) break its timing: no SYT distance may span them.
        const uint32_t ownStamp = LoadQuadlet(slot);
        const uint32_t ownIndex = ((ownStamp >> CYCLE_STAMP_SECONDS_SHIFT) & CYCLE_STAMP_SECONDS_MASK)
                * kCyclesPerSecond + (ownStamp & CYCLE_STAMP_CYCLE_MASK) % kCyclesPerSecond;
        if (s->nextReceiveCycle != 0 && ownIndex + 1 != s->nextReceiveCycle) {
            if (master)
                syt.previousMasterSYT = kSytNoInfo;
            if (engine && running)
                engine->StreamBroken();
        }
        s->nextReceiveCycle = (ownIndex + 1) % kCircleCycles + 1;
        const uint32_t length = LoadQuadlet(slot + 4) >> 16;
        const uint8_t* cip = slot + 8;
        const uint8_t dbs = cip[1];
        const uint8_t dbc = cip[3];
        const uint8_t fdf = cip[5];
        const uint16_t packetSYT = static_cast<uint16_t>((cip[6] << 8) | cip[7]);

        // The length must not reach past the payload the slot was laid out for: what lies beyond
        // was not written for this packet.
        const bool valid = (cip[4] & 0x3F) == 0x10 && (fdf == s->cip[5] || fdf == 0xFF) && dbs == wireDBS
            && length >= 8 && length <= maxLength;
        if (!valid) {
            SornAtomicStore(s->validPacket, 0u);
            PWB_RLT_MSG(Category(s, kPWBCatDetail), kFile, cycleIndex, length, dbs, fdf);
            if (dbs != wireDBS)
                PWB_RLT_MSG(Category(s, kPWBCatDetail), kFile, dbs, wireDBS, 0, 0);
            continue;
        }
        SornAtomicStore(s->validPacket, 1u);
        const uint32_t blocks = (length - 8) / (wireDBS * 4);
        const uint16_t cycleStamp = make_cycle_stamp(cycleIndex / kCyclesPerSecond, cycleIndex % kCyclesPerSecond);

        if (master) {
            if (s->expectedDBC == kSornNoDBC || s->expectedDBC == dbc) {
                if (packetSYT != kSytNoInfo) {
                    const uint16_t distance = syt.previousMasterSYT == kSytNoInfo
                        ? syt.average : SYTDiffInOffsets(packetSYT, syt.previousMasterSYT);
                    syt.previousMasterSYT = packetSYT;
                    const uint16_t w = syt.writeIndex % SornSYTTracking::kTableEntries;
                    const uint16_t r = syt.readIndex % SornSYTTracking::kTableEntries;
                    syt.distances[w] = distance;
                    syt.writeIndex = static_cast<uint16_t>((w + 1) % SornSYTTracking::kTableEntries);
                    syt.sum = syt.sum + distance - syt.distances[r];
                    syt.readIndex = static_cast<uint16_t>((r + 1) % SornSYTTracking::kTableEntries);
                    syt.average = static_cast<uint16_t>(syt.sum >> 8);
                    if (!SornAtomicLoad(syt.generation)) {
                        if (syt.collectionCount > 511) {
                            SornAtomicStore(syt.generation, 1u);
                            s->state = kSornRecvMasterCollected;
                        } else {
                            ++syt.collectionCount;
                        }
                    }
                    syt.lastMasterSYTTime = extendTstamp(cycleStamp, packetSYT);
                }
            } else {
                syt.previousMasterSYT = kSytNoInfo;
                PWB_RLT_MSG(Category(s, kPWBCatWarning), kFile, dbc, s->expectedDBC, 0, 0);
            }
        }

        if (!s->alignedWithEngine && running && packetSYT != kSytNoInfo) {
            const uint32_t reference = SornAtomicLoad(syt.engineReferenceTime);
            if (master) {
                if (SornAtomicLoad(syt.generation) && engine) {
                    s->alignedWithEngine = 1;
                    s->samplePosition = 0;
                    SornAtomicStore(syt.engineReferenceTime, tstampToOffsets(syt.lastMasterSYTTime) % kCircleTicks);
                    engine->TakeTimeStamp(false, time);
                }
            } else if (reference != kSornNoTime) {
                const uint32_t sytTime = tstampToOffsets(extendTstamp(cycleStamp, packetSYT)) % kCircleTicks;
                const int32_t d = extOffsetDiff(sytTime, reference);
                if (d >= 0) {
                    s->alignedWithEngine = 1;
                    const int64_t frames = syt.sum ? RoundOffDivInt64(int64_t(s->sytInterval) * d * 256, syt.sum) : 0;
                    if (bufferSamples)
                        s->samplePosition = Modulo(int64_t(s->samplePosition) + frames * channels, bufferSamples);
                }
            }
        }

        if (s->expectedDBC != kSornNoDBC && dbc != s->expectedDBC) {
            Count(kSornRxDBCErrors);
            if (engine && running)
                engine->StreamBroken();
            RequestRephase();
            PWB_RLT_MSG(Category(s, kPWBCatError), kFile, dbc, s->expectedDBC, cycleIndex, 0);
        }

        if ((s->alignedWithEngine || midi) && blocks) {
            const bool audio = s->alignedWithEngine && buffer && channels && bufferSamples && bufferSamples % channels == 0;
            bool wrapped = false;
            if (audio)
                s->samplePosition = decodeAudio(cip + 8, wireDBS * 4, blocks, s->dualWire != 0, channels, buffer,
                                                s->samplePosition, bufferSamples, &wrapped);
            if (s->midiFlag) {
                // Only a quadlet labelled with MIDI bytes changes a ring; the others (mostly
                // "no data") are passed over without the call.
                const uint8_t* quadlet = cip + 8 + audioQuadlets * 4;
                for (uint32_t b = 0; b < blocks; ++b, quadlet += wireDBS * 4) {
                    if (!MIDILabelCarriesBytes(quadlet[0]))
                        continue;
                    MIDIInputRing* ring = s->midiIn[(dbc + b) & 7];
                    if (ring && ring->readMIDIQuadlet(time, LoadQuadlet(quadlet)))
                        midiReceived = true;
                }
            }
            if (wrapped && master) {
                if (engine)
                    engine->TakeTimeStamp(true, time);
                else
                    PWB_RLT_MSG(Category(s, kPWBCatError), kFile, cycleIndex, 0, 0, 0);
            }
            if (audio && master && engine)
                engine->InputRecordedThrough(s->samplePosition / channels);
        }
        s->expectedDBC = (dbc + blocks) & 0xFF;
    }

    if (midiReceived && clients)
        clients->notify_midi_received();
}

// ---------------------------------------------------------------------------------------------
// Send

uint32_t SornStreams::adjustOutputPhase(_SORN_STREAM_STRUCT* s, uint32_t u, uint32_t o)
{
    (void)u;
    if (syt.lastMasterSYTTime == kSornNoTime) {
        PWB_RLT_MSG(Category(s, kPWBCatWarning), kFile, o, 0, 0, 0);
        return o; // no master time yet: nothing to be in phase with
    }
    const uint32_t e = tstampToOffsets(syt.lastMasterSYTTime) % kCircleTicks;
    const int64_t f = extOffsetDiff(o, e);
    const int64_t g = int64_t(s->sytInterval) * 256;
    const int64_t m = syt.sum;
    if (g == 0 || m == 0)
        return o;
    int64_t x;
    int64_t r;
    if (f < 0) {
        x = ((-f) * g) % m;
        r = x;
    } else {
        x = (f * g) % m;
        r = m - x;
    }
    r = x == 0 ? 0 : r / g;
    const int32_t phaseError = static_cast<int32_t>((x > m / 2 ? x - m : x) / g);
    if (phaseError < s->minPhaseError)
        s->minPhaseError = phaseError;
    if (phaseError > s->maxPhaseError)
        s->maxPhaseError = phaseError;
    const int32_t threshold = static_cast<int32_t>(s->rephaseThreshold);
    if (SornAtomicLoad(s->rephaseRequest) || phaseError > threshold || phaseError < -threshold) {
        PWB_RLT_MSG(Category(s, kPWBCatDetail), kFile, phaseError, s->minPhaseError, s->maxPhaseError, r);
        o = static_cast<uint32_t>((o + r) % kCircleTicks);
        s->nextSYTTime = o;
        SornAtomicStore(s->rephaseRequest, 0u);
        s->minPhaseError = INT32_MAX;
        s->maxPhaseError = INT32_MIN;
    }
    return o;
}

void SornStreams::PublishOutputBounds(_SORN_STREAM_STRUCT* s)
{
    // Positions follow the packet count, so the packets made before the alignment (back to the
    // oldest one still waiting) carry the frames before `alignedFrame` just as well.
    const int64_t framesPerPacket = s->maxDataBlocks;
    const auto frameOf = [&](uint64_t packet) {
        return s->alignedFrame + (int64_t(packet) - int64_t(s->alignedPacket)) * framesPerPacket;
    };
    SornAtomicStore(s->sentThrough, frameOf(s->packetsSent));
    SornAtomicStore(s->preparedThrough, frameOf(s->packetsMade));
}

SornOutputRange SornStreams::CheckOutputRange(int64_t firstFrame, int64_t endFrame) const
{
    SornOutputRange verdict = SornOutputRange::kWritable;
    for (uint32_t i = 0; i < sendCount && i < kSornMaxStreams; ++i) {
        const _SORN_STREAM_STRUCT& s = send[i];
        if (!SornAtomicLoad(s.alignedWithEngine))
            continue; // not written to by the clip either
        if (firstFrame < SornAtomicLoad(s.sentThrough)) {
            // Frames from before the stream met the engine were never the client's to lose.
            if (endFrame > SornAtomicLoad(s.alignedFrame))
                return SornOutputRange::kGone;
            verdict = SornOutputRange::kUnheard;
        } else if (endFrame > SornAtomicLoad(s.preparedThrough) && verdict != SornOutputRange::kUnheard) {
            verdict = SornOutputRange::kNotYet;
        }
    }
    return verdict;
}

void SornStreams::FillFirewireBuffers(ISOCH_GROUP_INFO* group)
{
    _SORN_STREAM_STRUCT* s = group->stream;
    const uint32_t P = s->packetsPerGroup;
    SORN_PACKET_INFO* packets = group->packets;
    const bool priming = s->state == kSornSendPriming;
    const bool running = engineRunning.load(std::memory_order_acquire);
    const uint32_t lapTicks = s->slotCount * kTicksPerCycle;

    // The DCL objects lie apart on the heap: ask for all this callback touches (the sent ones,
    // updated next, and the jumps of the loop below) at once, so that their misses overlap.
    auto sentDCL = [](const SORN_PACKET_INFO& pk) { return pk.sytTime != kSornNoTime ? pk.dataDCL : pk.emptyDCL; };
    for (uint32_t i = 0, slot = group->index * P; i < P; ++i, ++slot) {
        __builtin_prefetch(sentDCL(packets[i]), 0, 3);
        __builtin_prefetch(s->jumpsA[slot], 1, 3);
        __builtin_prefetch(s->jumpsB[slot], 1, 3);
    }
    for (uint32_t i = 0; i < P; ++i)
        if (IOFWDCL* sent = sentDCL(packets[i]))
            sent->update();
    if (!priming)
        PWB_RLT_MSG(Category(s, kPWBCatDetail), kFile, group->index, packets[P - 1].timeStamp, 0, 0);
    s->previousCallbackTime = group->time;
    if (s->alignedWithEngine && !running)
        s->alignedWithEngine = 0;
    if (s->state == kSornStarted)
        s->state = kSornRunning;

    // The packets this group held have gone out. Those of the next two may be going before the
    // next callback comes (callbacks run late, a group or so behind the controller).
    if (s->groupCount) {
        const uint64_t going = s->groups[(group->index + 2) % s->groupCount].packetsThrough;
        const uint64_t gone = std::max(group->packetsThrough, going);
        if (gone > s->packetsSent)
            s->packetsSent = gone;
    }

    const bool generation = SornAtomicLoad(syt.generation) != 0;
    const uint32_t reference = SornAtomicLoad(syt.engineReferenceTime);
    uint8_t dbc = s->cip[3];
    uint16_t lastSYT = s->lastSYT;

    for (uint32_t i = 0; i < P; ++i) {
        SORN_PACKET_INFO& pk = packets[i];
        const uint32_t slotIndex = group->index * P + i;
        for (uint32_t ahead = i == 0 ? 1 : kPrefetchPackets; ahead <= kPrefetchPackets && i + ahead < P; ++ahead)
            PrefetchLines<1>(packets[i + ahead].slot, size_t(s->payloadQuadlets) * 4 + 8); // header and payload
        uint32_t sendTime = tstampToOffsets(pk.timeStamp) % kCircleTicks;

        if (generation) {
            if (s->expectedSendTime != kSornNoTime) {
                const int32_t d = extOffsetDiff(sendTime, s->expectedSendTime);
                if (d != 0) {
                    ++s->timingErrors;
                    if (d == int32_t(kTicksPerCycle) && s->timingErrors <= 2) {
                        sendTime = s->expectedSendTime;
                    } else {
                        Count(kSornTxSlips);
                        if (engine && running)
                            engine->StreamBroken();
                        s->timingErrors = 0;
                        s->nextSYTTime = kSornNoTime;
                        RequestRephase();
                        PWB_RLT_MSG(Category(s, kPWBCatWarning), kFile, d, slotIndex, 0, 0);
                    }
                } else {
                    s->timingErrors = 0;
                }
            }
            s->expectedSendTime = (sendTime + kTicksPerCycle) % kCircleTicks;
        }
        const uint32_t u = (sendTime + lapTicks) % kCircleTicks;
        pk.dueTime = u;

        uint32_t o = kSornNoTime;
        if (generation) {
            o = s->nextSYTTime != kSornNoTime ? s->nextSYTTime : (u + kTicksPerCycle) % kCircleTicks;
            if (i == 0)
                o = adjustOutputPhase(s, u, o);
            if (s->sytReadIndex == 0xFFFF)
                s->sytReadIndex = static_cast<uint16_t>((syt.writeIndex + 256) % SornSYTTracking::kTableEntries);
            const int32_t lead = extOffsetDiff(o, u);
            if (lead < int32_t(kSendLeadLimit)) {
                if (lead <= int32_t(kSendLeadTooShort))
                    PWB_RLT_MSG(Category(s, kPWBCatWarning), kFile, lead, slotIndex, 0, 0);
            } else {
                if (lead > int32_t(kSendLeadTooLong))
                    PWB_RLT_MSG(Category(s, kPWBCatError), kFile, lead, slotIndex, 0, 0);
                o = kSornNoTime;
            }
        }

        const bool data = o != kSornNoTime;
        uint16_t sytValue = kSytNoInfo;
        if (data) {
            sytValue = static_cast<uint16_t>((((o / kTicksPerCycle) % kSytCircleCycles) << SYT_CYCLE_SHIFT)
                                             | (o % kTicksPerCycle));
            s->nextSYTTime = (o + syt.distances[s->sytReadIndex % SornSYTTracking::kTableEntries]) % kCircleTicks;
            s->sytReadIndex = static_cast<uint16_t>((s->sytReadIndex + 1) % SornSYTTracking::kTableEntries);
            if (!s->alignedWithEngine && reference != kSornNoTime && running) {
                const uint32_t frames = engine ? engine->SampleFramesPerBuffer() : 0;
                const int64_t offset = syt.sum
                    ? RoundOffDivInt64(int64_t(s->sytInterval) * extOffsetDiff(o, reference) * 256, syt.sum) : 0;
                s->sampleOffset = frames ? Modulo(offset, frames) : 0;
                s->positionMark = s->dataPacketPosition;
                s->alignedPacket = s->packetsMade;
                SornAtomicStore(s->alignedFrame, offset);
                PublishOutputBounds(s);
                s->state = kSornSendAligned;
                // Last: client I/O that sees the stream aligned reads its offsets and bounds.
                SornAtomicStore(s->alignedWithEngine, 1u);
            }
        }
        pk.sytTime = o;

        if (data) {
            ++s->packetsMade;
            s->payloadAddresses[s->dataPacketPosition] = pk.slot;
            std::memset(pk.slot + 8, 0, size_t(s->payloadQuadlets) * 4);
            s->dataPacketPosition = (s->dataPacketPosition + 1) % s->slotCount;
        }
        const uint8_t header[8] = {s->cip[0], s->cip[1], s->cip[2], dbc,
                                   s->cip[4], s->cip[5], uint8_t(sytValue >> 8), uint8_t(sytValue)};
        std::memcpy(pk.slot, header, 8);
        if (!data)
            std::memcpy(pk.emptyPacket, header, 8);
        IOFWDCL* target = data ? pk.dataDCL : pk.emptyDCL;
        s->jumpsA[slotIndex]->setBranch(target);
        s->jumpsB[slotIndex]->setBranch(target);
        if (data) {
            dbc = static_cast<uint8_t>(dbc + s->blocksPerPacket);
            lastSYT = sytValue;
        }
    }
    s->cip[3] = dbc;
    s->lastSYT = lastSYT;
    group->packetsThrough = s->packetsMade;
    if (s->alignedWithEngine)
        PublishOutputBounds(s);

    if (s->midiFlag && s->groupCount)
        FillMIDI(s, &s->groups[(group->index + 2) % s->groupCount]);
}

void SornStreams::FillMIDI(_SORN_STREAM_STRUCT* s, ISOCH_GROUP_INFO* group)
{
    const uint64_t now = now_ns ? now_ns() : 0;
    const uint32_t wireDBS = s->cip[1];
    const uint32_t audioQuadlets = s->dualWire ? s->audioChannels * 2 : s->audioChannels;
    const uint32_t noData = midi_no_data_quadlet();
    const uint32_t P = s->packetsPerGroup;
    const uint32_t blocks = s->blocksPerPacket;
    const uint32_t stride = wireDBS * 4;
    const uint32_t lapTicks = s->slotCount * kTicksPerCycle;
    // The bindings stay put while a callback runs; a local copy keeps the quadlet stores (which
    // may alias anything) from reloading them per block.
    MIDIOutputRing* rings[kSornMaxStreamMIDIPorts];
    std::memcpy(rings, s->midiOut, sizeof(rings));
    for (uint32_t i = 0; i < P; ++i)
        if (group->packets[i].sytTime != kSornNoTime)
            __builtin_prefetch(group->packets[i].dataDCL, 0, 3); // updated below, lying apart
    for (uint32_t i = 0; i < P; ++i) {
        SORN_PACKET_INFO& pk = group->packets[i];
        if (pk.sytTime == kSornNoTime)
            continue;
        // A late callback (the controller ran on past this group before we got here, as when
        // callbacks were lost and are caught up) finds packets that already went out: a byte put
        // there now would never be sent (the slot's next fill clears the payload), so it stays in
        // the ring for a later packet. The data program has run for this lap when its last send
        // is nearer the packet's due time than to the previous lap's.
        if (pk.dataDCL) {
            pk.dataDCL->update();
            const uint32_t lastSent = tstampToOffsets(pk.timeStamp) % kCircleTicks;
            if (extOffsetDiff(lastSent, pk.dueTime) > -int32_t(lapTicks / 2))
                continue;
        }
        const uint32_t t = pk.sytTime;
        for (MIDIOutputRing* ring : rings)
            if (ring)
                ring->returnCredits(t);
        const uint8_t dbc = pk.slot[3];
        // The MIDI quadlets of the packet two ahead (of the next one as well at the start), one per
        // block and nearly one per cache line.
        for (uint32_t ahead = i == 0 ? 1 : kPrefetchPackets; ahead <= kPrefetchPackets && i + ahead < P; ++ahead) {
            const uint8_t* next = group->packets[i + ahead].slot + 8 + audioQuadlets * 4;
            for (uint32_t j = 0; j < blocks; ++j)
                __builtin_prefetch(next + j * stride, 1, 3);
        }
        // Block j carries port (dbc + j) & 7: each port's blocks are every eighth one. Ports
        // without a ring (most of them) get "no data" in a plain strided loop.
        uint8_t* midiSlots = pk.slot + 8 + audioQuadlets * 4;
        for (uint32_t port = 0; port < kSornMaxStreamMIDIPorts; ++port) {
            const uint32_t first = (port - dbc) & 7;
            MIDIOutputRing* ring = rings[port];
            if (!ring) {
                for (uint32_t j = first; j < blocks; j += 8)
                    StoreQuadlet(midiSlots + j * stride, noData);
                continue;
            }
            for (uint32_t j = first; j < blocks; j += 8) {
                bool outOfOrder = false;
                StoreQuadlet(midiSlots + j * stride, ring->writeMIDIQuadlet(now, t, &outOfOrder));
                if (outOfOrder)
                    PWB_RLT_MSG(Category(s, kPWBCatMIDI | kPWBCatDetail), kFile, t, j, 0, 0);
            }
        }
    }
}
