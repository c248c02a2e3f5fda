#pragma once
// Audio family types and constants.

#include <IOKit/IOTypes.h>
#include <libkern/OSTypes.h>

class IOAudioStream;

struct IOAudioSampleRate {
    UInt32 whole;
    UInt32 fraction;
};

enum IOAudioEngineState : UInt32 {
    kIOAudioEngineStopped = 0,
    kIOAudioEngineRunning = 1,
    kIOAudioEnginePaused = 2,
    // Back from a pause; the hardware is not running until the engine is started again.
    kIOAudioEngineResumed = 3,
};

enum IOAudioStreamDirection : UInt32 {
    kIOAudioStreamDirectionOutput = 0,
    kIOAudioStreamDirectionInput = 1,
};

// The format of a stream as Core Audio sees it. The family never reads a sample buffer by these
// fields: it hands pointers and frame numbers to the engine's hooks, which know the layout.
struct IOAudioStreamFormat {
    UInt32 fNumChannels;
    UInt32 fSampleFormat;
    UInt32 fNumericRepresentation;
    UInt8 fBitDepth;
    UInt8 fBitWidth;
    UInt8 fAlignment;
    UInt8 fByteOrder;
    UInt8 fIsMixable;
    UInt32 fDriverTag;
};

constexpr UInt32 kIOAudioStreamSampleFormatLinearPCM = 0x6C70636D;     // 'lpcm'
constexpr UInt32 kIOAudioStreamNumericRepresentationSignedInt = 0x73696E74; // 'sint'
constexpr UInt8 kIOAudioStreamAlignmentLowByte = 0;
constexpr UInt8 kIOAudioStreamAlignmentHighByte = 1;
constexpr UInt8 kIOAudioStreamByteOrderBigEndian = 0;
constexpr UInt8 kIOAudioStreamByteOrderLittleEndian = 1;

// An I/O function a format may name (none are used here; the family keeps no list).
typedef IOReturn (*AudioIOFunction)(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                    UInt32 numSampleFrames, const IOAudioStreamFormat* format,
                                    IOAudioStream* stream);

// The engine's status, shared read-only with every client (memory type 0 of the engine user
// client). The hardware side writes the time fields through IOAudioEngine::takeTimeStamp only.
//  fCurrentLoopCount   times the engine's sample buffer has wrapped since the engine started
//  fLastLoopTime       kernel uptime (ns) of the last wrap (or of the first time stamp)
//  fEraseHeadSampleFrame  where the erase head has cleared the mix buffers up to
//  fUpdateSequence     odd while takeTimeStamp writes the two fields above, so a reader in
//                      another process can read them as one consistent pair (this system's own
//                      addition; see the engine user client protocol)
//  fEngineState, fStartCount  the engine's state and start count as the engine sets them, so
//                      a client notices a pause or a restart without asking (this system's own
//                      addition, from version 3)
struct IOAudioEngineStatus {
    UInt32 fVersion;
    volatile UInt32 fCurrentLoopCount;
    volatile AbsoluteTime fLastLoopTime;
    volatile UInt32 fEraseHeadSampleFrame;
    volatile UInt32 fUpdateSequence;
    volatile UInt32 fEngineState;
    volatile UInt32 fStartCount;
    volatile UInt32 fDiscontinuityCount; // version 4 on
    UInt32 fReserved;
};
constexpr UInt32 kIOAudioEngineCurrentStatusStructVersion = 4;

// A position in the engine's ring: frame within the buffer and the loop it belongs to.
struct IOAudioEnginePosition {
    UInt32 fSampleFrame;
    UInt32 fLoopCount;
};

// A frame of the engine and the time it passes the hardware head.
struct IOAudioTimeStamp {
    UInt32 sampleFrame;
    AbsoluteTime timeStamp;
};

// Engine notifications (IOAudioEngine::sendNotification), passed on to every user client.
enum : UInt32 {
    kIOAudioFormatChangeNotification = 1,
    kIOAudioEngineChangeNotification = 2,
    kIOAudioEngineStartedNotification = 3,
    kIOAudioEngineStoppedNotification = 4,
    kIOAudioEnginePausedNotification = 5,
    kIOAudioEngineResumedNotification = 6,
};

// Transport type of a FireWire device ('1394').
constexpr UInt32 kIOAudioDeviceTransportTypeFireWire = 0x31333934;

// Controls.
constexpr UInt32 kIOAudioControlTypeSelector = 0x736C6374;           // 'slct'
constexpr UInt32 kIOAudioSelectorControlSubTypeClockSource = 0x636C636B; // 'clck'
constexpr UInt32 kIOAudioControlUsageInput = 0x696E7074;             // 'inpt'
constexpr UInt32 kIOAudioControlUsageOutput = 0x6F757470;            // 'outp'
constexpr UInt32 kIOAudioControlChannelIDAll = 0;
#define kIOAudioControlChannelNameAll "All Channels"

// Property keys of an audio device.
#define kIOAudioDeviceNameKey "IOAudioDeviceName"
#define kIOAudioDeviceShortNameKey "IOAudioDeviceShortName"
#define kIOAudioDeviceManufacturerNameKey "IOAudioDeviceManufacturerName"
#define kIOAudioDeviceTransportTypeKey "IOAudioDeviceTransportType"
#define kIOAudioDeviceConfigurationAppKey "IOAudioDeviceConfigurationApplication"

// Property keys of an engine and its streams and controls.
#define kIOAudioEngineDescriptionKey "IOAudioEngineDescription"
#define kIOAudioEngineSampleRateKey "IOAudioEngineSampleRate"
#define kIOAudioEngineNumSampleFramesPerBufferKey "IOAudioEngineNumSampleFramesPerBuffer"
#define kIOAudioEngineInputSampleLatencyKey "IOAudioEngineInputSampleLatency"
#define kIOAudioEngineOutputSampleLatencyKey "IOAudioEngineOutputSampleLatency"
#define kIOAudioEngineInputSampleOffsetKey "IOAudioEngineInputSampleOffset"
#define kIOAudioEngineOutputSampleOffsetKey "IOAudioEngineOutputSampleOffset"
#define kIOAudioEngineStateKey "IOAudioEngineState"
#define kIOAudioStreamDirectionKey "IOAudioStreamDirection"
#define kIOAudioStreamStartingChannelIDKey "IOAudioStreamStartingChannelID"
#define kIOAudioStreamNumChannelsKey "IOAudioStreamNumChannels"
#define kIOAudioStreamAvailableKey "IOAudioStreamAvailable"
#define kIOAudioStreamTerminalTypeKey "IOAudioStreamTerminalType"
#define kIOAudioStreamDescriptionKey "IOAudioStreamDescription"
#define kIOAudioControlValueKey "IOAudioControlValue"
