#pragma once
// A Core Audio client's connection to an engine (IOServiceOpen on the engine, type 0). The
// protocol (selectors, memory types, structures) is in <zelk_audio/EngineProtocol.h>.
//
// Buffers: for each stream a client uses it registers a buffer of interleaved floats in a
// buffer set; the connection allocates it as shared memory (IOMallocPageable) and lends it under
// a memory type of its own; registerBuffer64/unregisterBuffer64 see the kernel address. One
// performClientIO moves the frames of a set's buffers of one direction.
//
// I/O queue: a client that maps memory type kMemoryTypeIOQueue posts its I/O cycles there
// instead of calling the method; a thread of the connection serves them with performClientIO
// (kIOReturnNoDevice once the engine has gone, as for a method), from the first mapping until
// the connection closes.
//
// Threads: the calls arrive on the bridge's threads (externalMethod, clientMemoryForType,
// clientClose/clientDied), possibly several at once; the connection
// guards its buffer sets with its own lock, held across one I/O call (lock order: connection,
// then stream I/O lock). startClient/stopClient/format/control calls run under the engine's
// gate. sendNotification may come from any thread.

#include <IOKit/IOUserClient.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <atomic>
#include <mutex>
#include <vector>

class EngineUserClientIOQueue;
class IOAudioEngine;
class IOAudioStream;

// The buffers of one buffer set (the platform's name; kept by the connection).
struct IOAudioClientBufferSet;

class IOAudioEngineUserClient : public IOUserClient {
    OSDeclareDefaultStructors(IOAudioEngineUserClient);

public:
    // The most buffers one connection may hold registered at once, over all its buffer sets:
    // each is shared memory with a file of its own, which a client must not hoard.
    static constexpr size_t kMaxClientBuffers = 64;

    // Retained for the caller, or null when initWithAudioEngine fails.
    static IOAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t clientTask, void* securityToken,
                                                    UInt32 type);
    static IOAudioEngineUserClient* withAudioEngine(IOAudioEngine* engine, task_t clientTask, void* securityToken,
                                                    UInt32 type, OSDictionary* properties);
    virtual bool initWithAudioEngine(IOAudioEngine* engine, task_t clientTask, void* securityToken, UInt32 type);
    virtual bool initWithAudioEngine(IOAudioEngine* engine, task_t clientTask, void* securityToken, UInt32 type,
                                     OSDictionary* properties);

    IOAudioEngine* getAudioEngine() const { return audioEngine; }

    // ---- IOUserClient -----------------------------------------------------------------------
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                            void* reference = nullptr) override;
    // Type 0: the engine status (read-only); type 1: the I/O queue (made and served from the
    // first mapping on; kIOReturnNoResources when the kernel serves too many); a registered
    // buffer's type: that buffer.
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override;
    // Stops the client, frees its buffers, leaves the engine.
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    void stop(IOService* provider) override;

    // ---- the family's client operations (overridable) --------------------------------------
    // The next start of the ring after now, as frame 0 and its expected time.
    virtual IOReturn getNearestStartTime(IOAudioStream* audioStream, IOAudioTimeStamp* ioTimeStamp, UInt32 isInput);
    // Records a buffer (kernel address `sourceBuffer`, lent to the client) for `audioStream` in
    // set `bufferSetID`. kIOReturnBadArgument for a size that is not whole frames or more than
    // one engine buffer, a stream with no channels or of another engine; kIOReturnBusy when the
    // set already has a buffer for the stream.
    virtual IOReturn registerBuffer64(IOAudioStream* audioStream, mach_vm_address_t sourceBuffer,
                                      UInt32 bufSizeInBytes, UInt32 bufferSetID);
    // kIOReturnNotFound when no buffer of the set has that address.
    virtual IOReturn unregisterBuffer64(mach_vm_address_t sourceBuffer, UInt32 bufferSetID);
    // Whether the client counts as doing I/O (set by the engine's startClient/stopClient).
    virtual void setOnline(bool newOnline);
    bool isOnline() const { return m_online.load(); }
    // Output of a late client's set at the given generation. Nothing to do here: this family
    // has no watchdog, a late client's frames are simply not played.
    virtual void performWatchdogOutput(IOAudioClientBufferSet* clientBufferSet, UInt32 generationCount);
    // A number unique to this connection.
    virtual IOReturn getConnectionID(UInt32* connectionID);
    virtual IOReturn startClient();
    virtual IOReturn stopClient();
    // One I/O cycle of set `bufferSetID`: frames firstSampleFrame .. + the set's frame count of
    // loop `loopCount`. kIOReturnNotReady before startClient or before the first time stamp, or
    // for input the hardware has not recorded yet,
    // kIOReturnOffline while the engine is not running, kIOReturnNotFound for an unknown set,
    // kIOReturnBadArgument for a first frame outside the ring, kIOReturnIsoTooOld /
    // kIOReturnIsoTooNew for a range more than one buffer behind / ahead of the engine; output
    // that starts less than the output offset ahead of the position is too old as well.
    virtual IOReturn performClientIO(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO, UInt32 bufferSetID,
                                     UInt32 sampleIntervalHi, UInt32 sampleIntervalLo);
    // The engine's notifications. Clients of this system poll the engine info instead of
    // listening, so these only give a driver's subclass a place to trace them; kIOReturnSuccess.
    virtual void sendFormatChangeNotification(IOAudioStream* audioStream);
    virtual IOReturn sendNotification(UInt32 notificationType);

protected:
    void free() override;

    IOAudioEngine* audioEngine = nullptr; // retained from init to free
    task_t clientTask = nullptr;          // retained from init to free

private:
    struct Buffer;
    static IOReturn methodGetEngineInfo(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodGetStreamInfo(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodSetStreamFormat(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodRegisterBuffer(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodUnregisterBuffer(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodStartClient(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodStopClient(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodPerformClientIO(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodGetControlInfo(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static IOReturn methodSetControlValue(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
    static const IOExternalMethodDispatch sMethods[];

    // Allocates the shared buffer, registers it; the memory type for the client.
    // kIOReturnNoResources when the connection holds kMaxClientBuffers already.
    IOReturn registerClientBuffer(UInt32 streamID, UInt32 size, UInt32 bufferSetID, UInt32* memoryType);
    IOReturn unregisterClientBuffer(UInt32 memoryType);
    // Whole frames of the stream's channels, at most one engine buffer.
    bool validBufferSize(IOAudioStream* stream, UInt32 size) const;
    void destroyBuffer(Buffer* buffer);
    void freeAllBuffers();
    // The I/O queue's memory, made (and its thread started) on first use.
    IOReturn ioQueueMemory(IOMemoryDescriptor** memory);
    void stopIOQueue();
    // One cycle from the I/O queue, answered as the method would be.
    IOReturn performQueuedIO(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO, UInt32 bufferSetID);
    // The engine position check for a range of `frames` frames at (loop, first).
    IOReturn checkRange(UInt32 firstSampleFrame, UInt32 loopCount, UInt32 frames, bool inputIO);

    std::mutex m_registerLock; // one registration at a time (m_pendingAddress)
    mutable std::mutex m_lock; // buffers and the pending registration
    std::vector<Buffer*> m_buffers;
    void* m_pendingAddress = nullptr; // the allocation registerBuffer64 is about to record
    UInt32 m_pendingSize = 0;
    UInt32 m_nextMemoryType = 0;
    std::atomic<bool> m_online{false};
    std::atomic<bool> m_closed{false};
    UInt32 m_connectionID = 0;
    std::mutex m_queueLock; // the I/O queue's making and stopping
    EngineUserClientIOQueue* m_ioQueue = nullptr;
};
