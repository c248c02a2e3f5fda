// SornStreams: ring geometry, stream sizes and the isochronous packet path. The packet path runs
// in the group callbacks (isochronous context): bounded per-packet work, no allocation, no lock,
// no register access; logs only through the real-time log, behind its category flags.

#include "SornStreams.h"

#include <IOKit/firewire/IOFWDCL.h>

#include <climits>
#include <cstring>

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

uint32_t Modulo(int64_t value, uint32_t modulus)
{
    int64_t r = value % modulus;
    return static_cast<uint32_t>(r < 0 ? r + modulus : r);
}

} // namespace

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

    for (uint32_t i = 0; i < P; ++i, cycleIndex = (cycleIndex + 1) % kCircleCycles, time += kNsPerCycle) {
        const uint8_t* slot = packets[i].slot;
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
            RequestRephase();
            PWB_RLT_MSG(Category(s, kPWBCatError), kFile, dbc, s->expectedDBC, cycleIndex, 0);
        }

        if ((s->alignedWithEngine || midi) && blocks) {
            const bool audio = s->alignedWithEngine && buffer && channels && bufferSamples && bufferSamples % channels == 0;
            const bool midiFlag = s->midiFlag != 0;
            MIDIInputRing* const* midiIn = s->midiIn;
            bool wrapped = false;
            uint32_t position = s->samplePosition;
            const uint8_t* block = cip + 8;
            const bool dualWire = s->dualWire != 0;
            for (uint32_t b = 0; b < blocks; ++b, block += wireDBS * 4) {
                if (audio && !dualWire) {
                    int32_t* out = buffer + position;
                    for (uint32_t k = 0; k < channels; ++k)
                        out[k] = QuadletToSample(block + 4 * k);
                    position += channels;
                    if (position >= bufferSamples) {
                        position = 0;
                        wrapped = true;
                    }
                } else if (audio) {
                    // Dual-wire: quadlet 2k is channel k of the earlier frame, 2k + 1 of the
                    // later one.
                    for (uint32_t f = 0; f < 2; ++f) {
                        int32_t* out = buffer + position;
                        for (uint32_t k = 0; k < channels; ++k)
                            out[k] = QuadletToSample(block + 8 * k + 4 * f);
                        position += channels;
                        if (position >= bufferSamples) {
                            position = 0;
                            wrapped = true;
                        }
                    }
                }
                if (midiFlag) {
                    MIDIInputRing* ring = midiIn[(dbc + b) & 7];
                    if (ring && ring->readMIDIQuadlet(time, LoadQuadlet(block + audioQuadlets * 4)))
                        midiReceived = true;
                }
            }
            if (audio)
                s->samplePosition = position;
            if (wrapped && master) {
                if (engine)
                    engine->TakeTimeStamp(true, time);
                else
                    PWB_RLT_MSG(Category(s, kPWBCatError), kFile, cycleIndex, 0, 0, 0);
            }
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

void SornStreams::FillFirewireBuffers(ISOCH_GROUP_INFO* group)
{
    _SORN_STREAM_STRUCT* s = group->stream;
    const uint32_t P = s->packetsPerGroup;
    SORN_PACKET_INFO* packets = group->packets;
    const bool priming = s->state == kSornSendPriming;
    const bool running = engineRunning.load(std::memory_order_acquire);
    const uint32_t lapTicks = s->slotCount * kTicksPerCycle;

    for (uint32_t i = 0; i < P; ++i) {
        SORN_PACKET_INFO& pk = packets[i];
        IOFWDCL* sent = pk.sytTime != kSornNoTime ? pk.dataDCL : pk.emptyDCL;
        if (sent)
            sent->update();
    }
    if (!priming)
        PWB_RLT_MSG(Category(s, kPWBCatDetail), kFile, group->index, packets[P - 1].timeStamp, 0, 0);
    s->previousCallbackTime = group->time;
    if (s->alignedWithEngine && !running)
        s->alignedWithEngine = 0;
    if (s->state == kSornStarted)
        s->state = kSornRunning;

    const bool generation = SornAtomicLoad(syt.generation) != 0;
    const uint32_t reference = SornAtomicLoad(syt.engineReferenceTime);
    uint8_t dbc = s->cip[3];
    uint16_t lastSYT = s->lastSYT;

    for (uint32_t i = 0; i < P; ++i) {
        SORN_PACKET_INFO& pk = packets[i];
        const uint32_t slotIndex = group->index * P + i;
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
                s->alignedWithEngine = 1;
                const uint32_t frames = engine ? engine->SampleFramesPerBuffer() : 0;
                const int64_t offset = syt.sum
                    ? RoundOffDivInt64(int64_t(s->sytInterval) * extOffsetDiff(o, reference) * 256, syt.sum) : 0;
                s->sampleOffset = frames ? Modulo(offset, frames) : 0;
                s->positionMark = s->dataPacketPosition;
                s->state = kSornSendAligned;
            }
        }
        pk.sytTime = o;

        if (data) {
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

    if (s->midiFlag && s->groupCount)
        FillMIDI(s, &s->groups[(group->index + 2) % s->groupCount]);
}

void SornStreams::FillMIDI(_SORN_STREAM_STRUCT* s, ISOCH_GROUP_INFO* group)
{
    const uint64_t now = now_ns ? now_ns() : 0;
    const uint32_t wireDBS = s->cip[1];
    const uint32_t audioQuadlets = s->dualWire ? s->audioChannels * 2 : s->audioChannels;
    const uint32_t noData = midi_no_data_quadlet();
    for (uint32_t i = 0; i < s->packetsPerGroup; ++i) {
        const SORN_PACKET_INFO& pk = group->packets[i];
        if (pk.sytTime == kSornNoTime)
            continue;
        const uint32_t t = pk.sytTime;
        for (MIDIOutputRing* ring : s->midiOut)
            if (ring)
                ring->returnCredits(t);
        const uint8_t dbc = pk.slot[3];
        uint8_t* quadlet = pk.slot + 8 + audioQuadlets * 4;
        for (uint32_t j = 0; j < s->blocksPerPacket; ++j, quadlet += wireDBS * 4) {
            MIDIOutputRing* ring = s->midiOut[(dbc + j) & 7];
            bool outOfOrder = false;
            StoreQuadlet(quadlet, ring ? ring->writeMIDIQuadlet(now, t, &outOfOrder) : noData);
            if (outOfOrder)
                PWB_RLT_MSG(Category(s, kPWBCatMIDI | kPWBCatDetail), kFile, t, j, 0, 0);
        }
    }
}
