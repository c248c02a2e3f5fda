#pragma once
// Audio family types and constants.

#include <libkern/OSTypes.h>

struct IOAudioSampleRate {
    UInt32 whole;
    UInt32 fraction;
};

enum IOAudioEngineState : UInt32 {
    kIOAudioEngineStopped = 0,
    kIOAudioEngineRunning = 1,
    kIOAudioEnginePaused = 2,
    kIOAudioEngineResumed = 3,
};

// Transport type of a FireWire device ('1394').
constexpr UInt32 kIOAudioDeviceTransportTypeFireWire = 0x31333934;

// Property keys of an audio device.
#define kIOAudioDeviceNameKey "IOAudioDeviceName"
#define kIOAudioDeviceShortNameKey "IOAudioDeviceShortName"
#define kIOAudioDeviceManufacturerNameKey "IOAudioDeviceManufacturerName"
#define kIOAudioDeviceTransportTypeKey "IOAudioDeviceTransportType"
#define kIOAudioDeviceConfigurationAppKey "IOAudioDeviceConfigurationApplication"
