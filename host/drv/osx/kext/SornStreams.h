#pragma once
// The driver's isochronous streams: the stream records (_SORN_STREAM_STRUCT, two tables of 8),
// the groups and packet slots of their DCL rings, the ring geometry, the SYT tracking state fed
// by the master receive stream, and the packet path that the group callbacks run
// (ReadFirewireBuffers, FillFirewireBuffers, adjustOutputPhase).
//
// Ownership: the driver object holds one SornStreams for its whole life. Records, programs and
// buffers are made by AllocateStreams and freed by StopStreaming, both on the work loop.
//
// Context: the packet path runs in the isochronous callbacks (never the work loop), only while
// gSAZelkFireWire is 1 and gDTTHZelkFireWire is 0; it never blocks, allocates or takes a lock.
// The work loop changes records only while no callback is in flight (StopStreaming waits for
// gCACZelkFireWire to reach 0 first).

#include <atomic>
#include <cstdint>
#include <memory>

#include "SornMIDIRings.h"

class IOFWDCL;
class IOFWDCLPool;
class IOFWIsochChannel;
class IOFWLocalIsochPort;
class IOBufferMemoryDescriptor;
class IOMemoryMap;
class SornRealtimeClients;
class ZelkFireWire;
class ZelkFireWireIsocPort;
struct DCLNuDCLLeader;
struct DCLTaskInfo;
struct DCLTaskInfoAux;
struct _SORN_STREAM_STRUCT;

// Fields shared between the isochronous context and other threads are plain (the records are
// zeroed as a whole) and reached through these.
template <class T> inline T SornAtomicLoad(const T& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
template <class T> inline void SornAtomicStore(T& v, T x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }
template <class T> inline T SornAtomicAdd(T& v, T x) { return __atomic_add_fetch(&v, x, __ATOMIC_ACQ_REL); }

constexpr uint32_t kSornMaxStreams = 8;          // records per direction
constexpr uint32_t kSornMaxStreamMIDIPorts = 8;  // ports per stream
constexpr uint32_t kSornMaxDeviceMIDIPorts = 16; // ports per device and direction
constexpr uint32_t kSornNoTime = 0xFFFFFFFF;     // "all ones": a time not set
constexpr uint32_t kSornNoDBC = 256;             // expected DBC before the first packet
constexpr uint32_t kSornNoStream = 0xFFFFFFFF;

enum SornStreamDirection : uint32_t {
    kSornStreamSend = 1,    // host to device, bound to a device RX entry
    kSornStreamReceive = 2, // device to host, bound to a device TX entry
};

// Stream states (the record's state field).
enum SornStreamState : uint32_t {
    kSornStateIdle = 0,
    kSornSendPriming = 1,
    kSornStarted = 2,
    kSornRecvMasterRunning = 3,
    kSornRecvMasterCollected = 4,
    kSornRunning = 5, // send: first callback seen; receive: a non-master stream runs
    kSornSendAligned = 7,
};

// One packet slot of a ring, in ring order.
struct SORN_PACKET_INFO {
    uint32_t timeStamp; // send: cycle time at which the slot's packet last went out (controller)
    uint32_t sytTime;   // send: SYT time in ticks of the queued data packet; kSornNoTime = empty
    uint32_t dueTime;   // send: ticks (8-second circle) at which the queued packet is due to go out
    uint8_t* slot;      // the slot's packet (receive: header quadlets first)
    uint8_t* emptyPacket; // send: the slot's 8-byte empty packet
    IOFWDCL* dataDCL;   // send
    IOFWDCL* emptyDCL;  // send
};

// One group of packet slots; the callback of its last slot carries it as refcon.
struct ISOCH_GROUP_INFO {
    uint64_t time;            // uptime (ns) at which its callback ran; 0 while priming
    SORN_PACKET_INFO* packets; // the group's first slot
    uint32_t index;
    IOFWDCL** dcls;           // send: the group's part of the DCL list (2 per slot)
    IOFWDCL** jumpsA;         // send: the group's part of jump list A (data DCL of slot i - 1)
    IOFWDCL** jumpsB;         // send: ... and of list B (empty DCL of slot i - 1)
    _SORN_STREAM_STRUCT* stream;
    uint64_t packetsThrough;  // send: the stream's data-packet count after it was last filled
};

// The record of one isochronous stream.
struct _SORN_STREAM_STRUCT {
    uint32_t state;
    uint32_t direction;
    uint32_t index;
    uint32_t entry;
    uint32_t dataBlockSize; // audio channels + MIDI flag (the host's view)
    uint32_t audioChannels;
    uint32_t midiFlag;
    uint32_t midiPortCount;
    uint64_t previousCallbackTime;
    // Receive: the bus cycle the next packet should carry, + 1 (0: none seen since the start).
    uint32_t nextReceiveCycle;
    krel::sorn::MIDIInputRing* midiIn[kSornMaxStreamMIDIPorts];   // receive
    krel::sorn::MIDIOutputRing* midiOut[kSornMaxStreamMIDIPorts]; // send

    ZelkFireWireIsocPort* remotePort;
    IOFWLocalIsochPort* localPort;
    IOFWIsochChannel* channel;

    // DCL program (made by PrepareSendDCLs / PrepareRecvDCLs, freed by CleanupDCLs).
    IOFWDCLPool* pool;
    IOFWDCL** dclList;  // send: 2 per slot
    IOFWDCL** jumpsA;   // send
    IOFWDCL** jumpsB;   // send
    DCLNuDCLLeader* leader;
    DCLTaskInfo* taskInfo;
    DCLTaskInfoAux* taskInfoAux;
    IOBufferMemoryDescriptor* buffer;
    IOMemoryMap* bufferMap;
    uint8_t* firstSlot;
    uint32_t bufferBytes;
    ISOCH_GROUP_INFO* groups;
    SORN_PACKET_INFO* packets;
    uint32_t groupCount;
    uint32_t packetsPerGroup;
    uint32_t slotCount;
    uint32_t nextExpectedGroup;

    // Send: payload addresses by data-packet position (null until a data packet took it).
    uint8_t** payloadAddresses;
    uint32_t dataPacketPosition;
    uint32_t positionMark;
    // Send: data packets made since the stream started, and how many of them have gone out. The
    // packet made as number `alignedPacket` carries engine frame `alignedFrame` (frames counted
    // since the engine's start). While aligned, client output below `sentThrough` has gone out
    // and output from `preparedThrough` on has no packet yet: the payload address of its position
    // still belongs to an older packet, which may be waiting to go out. The two are written by
    // the send callback and read by client I/O (SornAtomicLoad), as is `alignedFrame`.
    uint64_t packetsMade;
    uint64_t packetsSent;
    uint64_t alignedPacket;
    int64_t alignedFrame;
    int64_t preparedThrough;
    int64_t sentThrough;

    uint8_t dualWire;
    uint8_t cip[6]; // SID, DBS (wire), FN/QPC/SPH, DBC, FMT byte, FDF
    uint16_t lastSYT;
    uint32_t sytInterval;

    // Send timing.
    uint32_t expectedSendTime;
    uint32_t nextSYTTime;
    uint32_t timingErrors;
    uint32_t sampleOffset;
    uint32_t rephaseThreshold;
    int32_t minPhaseError;
    int32_t maxPhaseError;
    uint32_t rephaseRequest; // set from any context (SornAtomicStore)
    uint16_t sytReadIndex; // 0xFFFF: not started

    // Receive timing.
    uint32_t expectedDBC;
    uint32_t validPacket; // read by the work loop (SornAtomicLoad)
    uint32_t callbackAge; // aged by the work loop's timer, cleared by the callback

    uint32_t maxDataBlocks;  // most data blocks per packet of the rate (8, 16, 32)
    uint32_t blocksPerPacket; // data blocks of a data packet on the wire (halved in dual-wire)
    uint32_t payloadQuadlets;
    uint32_t slotSize;
    uint32_t engineBufferBytes;
    uint32_t samplePosition; // in samples (frames x channels)
    uint32_t alignedWithEngine;
    void* engineBuffer;

    ZelkFireWire* driver;
    uint32_t slot;
};

// What the packet path needs of the Core Audio engine. The engine implements it; tests and
// benchmarks give their own. Called from the isochronous context.
class SornEngineTimeStamps {
public:
    // The audio family's takeTimeStamp at `uptime_ns`.
    virtual void TakeTimeStamp(bool incrementLoopCount, uint64_t uptime_ns) = 0;
    virtual uint32_t SampleFramesPerBuffer() const = 0;
    // The master receive stream has written the input ring up to `ringFrame` (after the time
    // stamp of a wrap it caused). Default: nothing.
    virtual void InputRecordedThrough(uint32_t /*ringFrame*/) { }
    // A stream's timing broke while the engine ran (a send stream slipped, a receive stream
    // lost packets): the engine's clients may hear or record a gap about now. Default: nothing.
    virtual void StreamBroken() { }

protected:
    ~SornEngineTimeStamps() = default;
};

// The SYT tracking state, written only from the master receive stream's callback.
struct SornSYTTracking {
    static constexpr uint32_t kTableEntries = 512;
    uint16_t distances[kTableEntries];
    uint16_t writeIndex;
    uint16_t readIndex;
    uint32_t sum;
    uint16_t average;
    uint16_t previousMasterSYT;
    uint16_t collectionCount;
    uint32_t generation;          // read by the send callbacks
    uint32_t engineReferenceTime; // ticks on the 8-second circle; all ones = none (engine too)
    uint32_t lastMasterSYTTime;                 // cycle-timer layout; all ones = none
};

// The instruction sets the packet path's sample loops can use, narrowest first. Every one gives the
// same bytes; they differ in speed.
enum class SornVectorISA : uint32_t {
    kScalar,
    kSSE2, // the x86-64 baseline
    kAVX2,
};
// The widest one this processor runs.
SornVectorISA SornBestVectorISA();
// Whether this processor runs `isa`.
bool SornVectorISASupported(SornVectorISA isa);

// Ring geometry of one restart.
struct SornRingGeometry {
    uint32_t groups = 100;
    uint32_t packetsPerGroup = 12;
    uint32_t inputOffsetFactor = 16;
    uint32_t outputOffsetFactor = 6;
};
// Groups per ring, packets per group and the engine's offset factors for a rate and an
// operation mode (0..3; larger modes count as 3).
SornRingGeometry SornComputeRingGeometry(uint32_t rate, uint32_t opMode);

// Send group callback statistics, by send stream index (cleared by StartStreams).
struct SornSendCallbackStats {
    uint64_t count;
    uint64_t lastTime;
    uint64_t minInterval, maxInterval, totalInterval, avgInterval;
    uint64_t minProc, maxProc, totalProc, avgProc;
    uint64_t minNotify, maxNotify, totalNotify, avgNotify;
    uint64_t displayCount;
};

// Error counters of krel::sorn::ioctl::BUS_ERROR, in order.
enum SornErrorCounter : uint32_t {
    kSornCallbackGaps = 0,
    kSornTxSlips = 1,
    kSornRxDBCErrors = 2,
};

// Whether client output for a stretch of engine frames can still reach its packets.
enum class SornOutputRange {
    kWritable,
    kUnheard, // before the streams met the engine: no packet ever carries it
    kGone,    // some of its packets have gone out already
    kNotYet,  // some of its packets are not made yet (the send callbacks run behind)
};

class SornStreams {
public:
    SornStreams() = default;
    SornStreams(const SornStreams&) = delete;
    SornStreams& operator=(const SornStreams&) = delete;

    _SORN_STREAM_STRUCT send[kSornMaxStreams] = {};
    _SORN_STREAM_STRUCT receive[kSornMaxStreams] = {};
    uint32_t sendCount = 0;
    uint32_t receiveCount = 0;
    uint32_t masterReceive = 0;

    SornRingGeometry requestedGeometry;
    SornRingGeometry geometry; // current
    uint32_t rate = 48000;     // current rate in Hz

    SornSYTTracking syt = {};
    std::atomic<bool> engineRunning{false};
    std::atomic<bool>* midiEnabled = nullptr; // the driver's flag
    // Plain increments from the callbacks (krel::sorn::ioctl::BUS_ERROR order).
    uint32_t* errorCounters = nullptr;
    SornEngineTimeStamps* engine = nullptr;
    SornRealtimeClients* clients = nullptr;
    // The kernel ends of the MIDI rings (made at the first restart, over the driver's block).
    std::unique_ptr<krel::sorn::MIDIRingTable> rings;
    SornSendCallbackStats sendStats[kSornMaxStreams] = {};

    // Zeroes every record (no program may exist) and both counts.
    void ResetRecords();
    // StartStreams step 1: the SYT tracking state from scratch.
    void ResetSYTTracking();
    // Every send stream re-phases at its next group (any context).
    void RequestRephase();

    // --- Packet path (isochronous context) ---
    void ReadFirewireBuffers(ISOCH_GROUP_INFO* group);
    void FillFirewireBuffers(ISOCH_GROUP_INFO* group);
    uint32_t adjustOutputPhase(_SORN_STREAM_STRUCT* stream, uint32_t u, uint32_t o);
    // Client output for engine frames [firstFrame, endFrame) against every aligned send stream
    // (any context).
    SornOutputRange CheckOutputRange(int64_t firstFrame, int64_t endFrame) const;

    // Uptime in ns; replaceable for benchmarks.
    uint64_t (*now_ns)() = nullptr;
    // The sample loops' instruction set: the best one, or a narrower one that tests and benchmarks
    // compare with (set only while no callback runs, to one that SornVectorISASupported).
    SornVectorISA vectorISA = SornBestVectorISA();

private:
    // The output bounds of an aligned send stream, from its packet counts.
    static void PublishOutputBounds(_SORN_STREAM_STRUCT* stream);
    void FillMIDI(_SORN_STREAM_STRUCT* stream, ISOCH_GROUP_INFO* group);
    bool IsMaster(const _SORN_STREAM_STRUCT* stream) const
    {
        return stream->direction == kSornStreamReceive && stream->index == masterReceive;
    }
    void Count(SornErrorCounter counter)
    {
        if (errorCounters)
            ++errorCounters[counter];
    }
};

// Layout of one stream's sizes for a rate; false when the stream cannot be carried (a wire DBS
// of 0 or above 255, or a slot that does not fit in a page).
struct SornStreamSizes {
    uint32_t wireDBS;
    uint32_t maxDataBlocks;
    uint32_t blocksPerPacket;
    uint32_t payloadQuadlets;
    uint32_t sendSlotBytes;
    uint32_t receiveSlotBytes;
    uint32_t bandwidthPacketBytes; // what the channel reserves: one whole data packet + header
};
bool SornComputeStreamSizes(uint32_t rate, uint32_t audioChannels, uint32_t midiFlag, bool dualWire,
                            SornStreamSizes* sizes);
