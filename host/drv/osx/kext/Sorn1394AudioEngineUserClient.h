#pragma once
// ZelkFireWireAudioEngineUserClient: the connection object ZelkFireWireAudioEngine makes for
// every Core Audio client. It adds no protocol of its own: every operation is the family's,
// with trace and error logging around it.
//
// Threads: as IOAudioEngineUserClient (the bridge's threads; startClient/stopClient under the
// engine's gate; performClientIO on the calling client's thread, its logs are real-time ones).

#include <IOKit/audio/IOAudioEngineUserClient.h>

class ZelkFireWireAudioEngineUserClient : public IOAudioEngineUserClient {
    OSDeclareDefaultStructors(ZelkFireWireAudioEngineUserClient);

public:
    // Retained for the caller, or null (logged) when the family's initialisation fails.
    static ZelkFireWireAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t clientTask,
                                                              void* securityToken, UInt32 type);
    static ZelkFireWireAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t clientTask,
                                                              void* securityToken, UInt32 type,
                                                              OSDictionary* properties);

    bool willTerminate(IOService* provider, IOOptionBits options) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;
    void detach(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr) override;

    IOReturn getNearestStartTime(IOAudioStream* audioStream, IOAudioTimeStamp* ioTimeStamp, UInt32 isInput) override;
    IOReturn registerBuffer64(IOAudioStream* audioStream, mach_vm_address_t sourceBuffer, UInt32 bufSizeInBytes,
                              UInt32 bufferSetID) override;
    IOReturn unregisterBuffer64(mach_vm_address_t sourceBuffer, UInt32 bufferSetID) override;
    void setOnline(bool newOnline) override;
    void performWatchdogOutput(IOAudioClientBufferSet* clientBufferSet, UInt32 generationCount) override;
    IOReturn getConnectionID(UInt32* connectionID) override;
    // Holds a reference to itself for the duration of the family's startClient.
    IOReturn startClient() override;
    IOReturn stopClient() override;
    IOReturn performClientIO(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO, UInt32 bufferSetID,
                             UInt32 sampleIntervalHi, UInt32 sampleIntervalLo) override;
    void sendFormatChangeNotification(IOAudioStream* audioStream) override;
    IOReturn sendNotification(UInt32 notificationType) override;

protected:
    void free() override;
};
