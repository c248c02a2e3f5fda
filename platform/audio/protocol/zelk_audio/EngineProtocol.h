#pragma once
// The engine user client's protocol: what a Core Audio client process (zelkfw-audio, through
// the user-side IOKit library) says to an audio engine it opened with IOServiceOpen (type 0).
// Shared by the kernel side (IOAudioEngineUserClient) and the client library; plain C++ only.
//
// A session:
//  1. kSelectorGetEngineInfo, kSelectorGetStreamInfo for index 0 .. streamCount - 1.
//  2. Optionally kSelectorSetStreamFormat (a sample-rate change goes through it).
//  3. Map memory type kMemoryTypeStatus (read-only EngineStatus).
//  4. kSelectorRegisterBuffer for each stream the client uses: the engine allocates a buffer of
//     interleaved 32-bit floats (size a multiple of channels * 4, at most one engine buffer) and
//     answers the memory type under which the client maps it. All buffers of one buffer set
//     hold the same number of frames; one I/O call moves that many frames.
//  5. kSelectorStartClient: the first started client starts the engine.
//  6. Wait for the first time stamp (status loopCount or lastLoopTime non-zero). The engine's
//     position at kernel uptime t is loopCount * framesPerBuffer + (t - lastLoopTime) * rate,
//     below one buffer past the last wrap; EngineInfo.uptimeNs lets the client relate kernel
//     uptime to its own clock.
//  7. Per cycle, one I/O request {first frame in the ring, loop count of that frame, input (1)
//     or output (0), buffer set}, posted in the connection's I/O queue (below) or made as
//     kSelectorPerformClientIO: output mixes the set's output buffers into the
//     engine at those frames (a sole client's samples replace what is there, further clients
//     add theirs) and hands them to the hardware; input fills the set's input buffers with the
//     frames recorded there. Write output at least outputSampleOffset frames ahead of the
//     position, but less than half a buffer ahead (the engine's erase head clears the mix
//     buffer up to half a buffer behind the position: the same ring positions); read input only
//     once the position is inputSampleOffset frames past the range. A range more than one
//     buffer away from the position in either direction is refused with kResultIsoTooOld /
//     kResultIsoTooNew; input the hardware has not recorded yet (its callbacks run late) with
//     kResultNotReady: read it a little later.
//  8. kSelectorStopClient; the last stopped client stops the engine about one buffer later.
//
// The I/O queue (memory type kMemoryTypeIOQueue, mapped read-write; the engine serves it on a
// thread of its own from the first mapping until the connection closes) carries the per-cycle
// requests without a message: the client writes request `n` into slot n % kIOQueueSlots, then
// publishes requestTail = n + 1 and wakes the futex on requestTail only while hostSleeping is
// set. The engine takes requests in order, answers each exactly as kSelectorPerformClientIO
// would (kResultNoDevice once the engine has gone), writes result `n` into slot n %
// kIOQueueSlots, publishes resultTail = n + 1 and wakes the futex on resultTail only while
// clientWaiting is set. A queue the client breaks (a request out of order, more than
// kIOQueueSlots outstanding) is served no more: `broken` holds kResultBadArgument; the
// connection's methods still work. An engine that cannot give a queue refuses the mapping: the
// client uses kSelectorPerformClientIO. The status (kMemoryTypeStatus) also carries the engine
// state and start count, so a client watches for restarts without a message.
//
// While the driver reconfigures (a restart, a rate change) the engine is paused: I/O answers
// kResultOffline. When EngineInfo.state reads kEngineStateResumed again, the client calls
// kSelectorStartClient once more, which restarts the hardware; loop count and time stamps start
// again from zero, and channel counts and the rate may have changed (read the info again).
// Another client may have started it again first: EngineInfo.startCount tells a client that
// polls the info that the hardware ran again since it placed its I/O, so that it places it anew.
//
// An engine whose device goes away (the driver replaces its engine when mixers come or go)
// answers every call with kResultNoDevice: the client closes the connection and opens the
// engine that is published next.

#include <cstddef>
#include <cstdint>

namespace zelk_audio {

constexpr uint32_t kEngineProtocolVersion = 3;

// The open type of an engine connection.
constexpr uint32_t kEngineConnectionType = 0;

enum Selector : uint32_t {
    kSelectorGetEngineInfo = 0,    // -> structure EngineInfo
    kSelectorGetStreamInfo = 1,    // scalar {index} -> structure StreamInfo
    kSelectorSetStreamFormat = 2,  // structure FormatRequest
    kSelectorRegisterBuffer = 3,   // scalar {stream id, size in bytes, buffer set} -> scalar {memory type}
    kSelectorUnregisterBuffer = 4, // scalar {memory type}
    kSelectorStartClient = 5,
    kSelectorStopClient = 6,
    kSelectorPerformClientIO = 7,  // scalar {first frame, loop count, input, buffer set, interval hi, lo}
    kSelectorGetControlInfo = 8,   // scalar {index} -> structure ControlInfo
    kSelectorSetControlValue = 9,  // scalar {index, value (signed 32 bits)}
    kSelectorCount
};

// Memory types: the status, the I/O queue, and (from 0x100 up) the buffers the engine answered
// to kSelectorRegisterBuffer.
constexpr uint32_t kMemoryTypeStatus = 0;
constexpr uint32_t kMemoryTypeIOQueue = 1;
constexpr uint32_t kMemoryTypeFirstBuffer = 0x100;

enum EngineState : uint32_t {
    kEngineStateStopped = 0,
    kEngineStateRunning = 1,
    kEngineStatePaused = 2,
    kEngineStateResumed = 3,
};

enum StreamDirection : uint32_t {
    kDirectionOutput = 0,
    kDirectionInput = 1,
};

// Results beyond success (the platform's public numbers).
constexpr int32_t kResultSuccess = 0;
constexpr int32_t kResultBadArgument = int32_t(0xE00002C2);
constexpr int32_t kResultNotReady = int32_t(0xE00002D8);   // started, no time stamp yet
constexpr int32_t kResultOffline = int32_t(0xE00002D7);    // the engine is not running
constexpr int32_t kResultNotFound = int32_t(0xE00002F0);
constexpr int32_t kResultIsoTooOld = int32_t(0xE00002EE);
constexpr int32_t kResultIsoTooNew = int32_t(0xE00002EF);
constexpr int32_t kResultNoDevice = int32_t(0xE00002C0);   // the engine has gone
constexpr int32_t kResultNotOpen = int32_t(0xE00002CD);
constexpr int32_t kResultNotAttached = int32_t(0xE00002D9);

// The connection's engine is gone for good: only a newly opened engine carries on.
inline bool engine_gone(int32_t result)
{
    return result == kResultNoDevice || result == kResultNotOpen || result == kResultNotAttached;
}

struct StreamFormat {
    uint32_t numChannels;
    uint32_t sampleFormat;
    uint32_t numericRepresentation;
    uint8_t bitDepth;
    uint8_t bitWidth;
    uint8_t alignment;
    uint8_t byteOrder;
    uint8_t isMixable;
    uint8_t reserved[3];
    uint32_t driverTag;
};
static_assert(sizeof(StreamFormat) == 24, "StreamFormat layout");

struct EngineInfo {
    uint32_t protocolVersion;
    uint32_t state;                 // EngineState
    uint32_t framesPerBuffer;
    uint32_t sampleRateWhole;
    uint32_t sampleRateFraction;
    uint32_t inputSampleOffset;     // frames
    uint32_t outputSampleOffset;    // frames
    uint32_t inputSampleLatency;    // frames
    uint32_t outputSampleLatency;   // frames
    uint32_t streamCount;
    uint32_t controlCount;
    uint32_t configurationGeneration; // grows with every completed configuration or format change
    uint64_t uptimeNs;              // kernel uptime when the answer was made
    uint32_t startCount;            // grows each time the hardware starts (status reset to zero)
    uint32_t reserved;
};
static_assert(sizeof(EngineInfo) == 64, "EngineInfo layout");

struct StreamInfo {
    uint32_t streamID;
    uint32_t direction;             // StreamDirection
    uint32_t startingChannel;       // 1-based
    uint32_t available;             // 0: the stream carries no audio at present
    uint32_t terminalType;
    StreamFormat format;
};
static_assert(sizeof(StreamInfo) == 44, "StreamInfo layout");

struct FormatRequest {
    uint32_t streamID;
    StreamFormat format;
    uint32_t rateWhole;             // 0: keep the rate
    uint32_t rateFraction;
};
static_assert(sizeof(FormatRequest) == 36, "FormatRequest layout");

struct ControlInfo {
    uint32_t type;                  // 'slct' for a selector
    uint32_t subType;               // 'clck' for the clock source
    uint32_t usage;
    uint32_t controlID;
    int32_t value;
    uint32_t selectionCount;        // selections listed below (at most kMaxSelections)
    struct Selection {
        int32_t value;
        char name[60];
    } selections[16];
};
constexpr uint32_t kMaxSelections = 16;
static_assert(sizeof(ControlInfo) == 24 + 16 * 64, "ControlInfo layout");

// The status memory (kMemoryTypeStatus), written by the kernel only.
struct EngineStatus {
    uint32_t version;
    uint32_t loopCount;
    uint64_t lastLoopTime;          // kernel uptime, ns
    uint32_t eraseHeadFrame;
    uint32_t updateSequence;        // odd while loopCount/lastLoopTime change
    uint32_t state;                 // EngineState (version 3 on)
    uint32_t startCount;            // as EngineInfo.startCount (version 3 on)
    // Grows each time the hardware's streams lost time (a send stream slipped, packets of a
    // receive stream went missing): what clients played or recorded about then may have a gap
    // or be shifted (version 4 on).
    uint32_t discontinuities;
    uint32_t reserved;
};
static_assert(sizeof(EngineStatus) == 40, "EngineStatus layout");
constexpr uint32_t kEngineStatusVersion = 4;

// The I/O queue (kMemoryTypeIOQueue). Every field may be written by the client at any time: the
// engine copies what it reads once and checks it, and keeps its own counts.
constexpr uint32_t kIOQueueVersion = 1;
constexpr uint32_t kIOQueueSlots = 16;

struct IORequest {
    uint32_t sequence;              // n: the request's number
    uint32_t firstSampleFrame;
    uint32_t loopCount;
    uint32_t input;                 // 1 input, 0 output
    uint32_t bufferSet;
    uint32_t reserved;
};
static_assert(sizeof(IORequest) == 24, "IORequest layout");

struct IOResult {
    uint32_t sequence;              // the request answered
    int32_t result;
};
static_assert(sizeof(IOResult) == 8, "IOResult layout");

struct IOQueue {
    uint32_t version;               // kIOQueueVersion (engine)
    uint32_t slots;                 // kIOQueueSlots (engine)
    uint32_t requestTail;           // requests posted (client); the engine's futex word
    uint32_t clientWaiting;         // 1 while the client sleeps on resultTail (client)
    uint32_t requestHead;           // requests taken (engine)
    uint32_t resultTail;            // results posted (engine); the client's futex word
    uint32_t hostSleeping;          // 1 while the engine sleeps on requestTail (engine)
    int32_t broken;                 // not 0: the queue is served no more, and why (engine)
    IORequest requests[kIOQueueSlots];
    IOResult results[kIOQueueSlots];
};
static_assert(sizeof(IOQueue) == 32 + kIOQueueSlots * (24 + 8), "IOQueue layout");

} // namespace zelk_audio
