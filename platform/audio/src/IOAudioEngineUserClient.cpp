// IOAudioEngineUserClient: the connection's life, its buffers and the family's client operations.
// The external methods (the protocol of <zelk_audio/EngineProtocol.h>) are in
// IOAudioEngineUserClientMethods.cpp.

#include <IOKit/audio/IOAudioEngineUserClient.h>

#include "EngineUserClientBuffer.h"
#include "EngineUserClientIOQueue.h"

#include <IOKit/IOLib.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/audio/IOAudioStream.h>
#include <kern/Clock.h>
#include <kern/Task.h>

#include <algorithm>
#include <array>

// Registers the class with the runtime as a subclass of IOUserClient.
OSDefineMetaClassAndStructors(IOAudioEngineUserClient, IOUserClient)

namespace {

// A process-wide counter: the first connection gets 1 and each init atomically takes the next
// value.
std::atomic<UInt32> g_nextConnectionID{1};

} // namespace

// ---- life cycle -------------------------------------------------------------------------------

IOAudioEngineUserClient* IOAudioEngineUserClient::withAudioEngine(IOAudioEngine* engine, task_t clientTask,
                                                                  void* securityToken, UInt32 type)
{
    // The same as the five-argument form with no properties.
    return withAudioEngine(engine, clientTask, securityToken, type, nullptr);
}

IOAudioEngineUserClient* IOAudioEngineUserClient::withAudioEngine(IOAudioEngine* engine, task_t clientTask,
                                                                  void* securityToken, UInt32 type,
                                                                  OSDictionary* properties)
{
    IOAudioEngineUserClient* client = OSTypeAlloc(IOAudioEngineUserClient);
    // If init fails, the half-built object is released and the caller gets null. If OSTypeAlloc
    // fails, null passes straight through.
    if (client && !client->initWithAudioEngine(engine, clientTask, securityToken, type, properties)) {
        client->release();
        return nullptr;
    }
    return client;
}

bool IOAudioEngineUserClient::initWithAudioEngine(IOAudioEngine* engine, task_t task, void* securityToken,
                                                  UInt32 type)
{
    return initWithAudioEngine(engine, task, securityToken, type, nullptr);
}

bool IOAudioEngineUserClient::initWithAudioEngine(IOAudioEngine* engine, task_t task, void* securityToken,
                                                  UInt32 type, OSDictionary* properties)
{
    // The base init must succeed and an engine is required. On failure audioEngine stays unset, so
    // free has nothing to release.
    if (!engine || !initWithTask(task, securityToken, type, properties))
        return false;
    audioEngine = engine;
    // The engine and task are retained for the client's life and released in free.
    audioEngine->retain();
    clientTask = task;
    if (clientTask)
        clientTask->retain();
    m_connectionID = g_nextConnectionID.fetch_add(1);
    return true;
}

void IOAudioEngineUserClient::free()
{
    // Repeats clientClose's teardown for a connection freed without a close. Both steps do nothing
    // a second time, since the queue pointer and buffer list are emptied.
    stopIOQueue();
    freeAllBuffers();
    OSSafeReleaseNULL(audioEngine);
    OSSafeReleaseNULL(clientTask);
    IOUserClient::free();
}

void IOAudioEngineUserClient::stop(IOService* provider)
{
    IOUserClient::stop(provider);
}

IOReturn IOAudioEngineUserClient::clientClose()
{
    // exchange lets the close run once: a second close, or clientDied after a close, returns at
    // once.
    if (m_closed.exchange(true))
        return kIOReturnSuccess;
    stopIOQueue(); // no queued I/O runs on what is freed below
    // Drops this connection's active count on the engine gate before its buffers go.
    stopClient();
    freeAllBuffers();
    audioEngine->clientClosed(this);
    if (!isInactive())
        terminate();
    return kIOReturnSuccess;
}

IOReturn IOAudioEngineUserClient::clientDied()
{
    // A dying client task gets the same teardown as a close.
    return clientClose();
}

// ---- memory -------------------------------------------------------------------------------------

IOReturn IOAudioEngineUserClient::clientMemoryForType(UInt32 type, IOOptionBits* options,
                                                      IOMemoryDescriptor** memory)
{
    if (!options || !memory)
        return kIOReturnBadArgument;
    *memory = nullptr;
    // *memory is nulled before any failure return, so the caller never receives a stale
    // descriptor.
    if (isInactive() || audioEngine->isInactive())
        return kIOReturnNoDevice;
    if (type == zelk_audio::kMemoryTypeStatus) {
        const IOAudioEngineStatus* status = audioEngine->getStatus();
        if (!status)
            return kIOReturnNotReady;
        *memory = IOMemoryDescriptor::withAddress(const_cast<IOAudioEngineStatus*>(status),
                                                  sizeof(IOAudioEngineStatus), kIODirectionOut);
        *options |= kIOMapReadOnly; // clients read the status, only the engine writes it
        return *memory ? kIOReturnSuccess : kIOReturnNoMemory;
    }
    // The queue and its memory are created on the first request for them.
    if (type == zelk_audio::kMemoryTypeIOQueue)
        return ioQueueMemory(memory);
    // Any other type names a registered buffer by the memoryType that registerBuffer64 assigned.
    // The lookup runs under m_lock.
    std::lock_guard guard(m_lock);
    for (const Buffer* buffer : m_buffers) {
        if (buffer->memoryType == type) {
            *memory = IOMemoryDescriptor::withAddress(buffer->address, buffer->size, kIODirectionInOut);
            return *memory ? kIOReturnSuccess : kIOReturnNoMemory;
        }
    }
    return kIOReturnNotFound;
}

// The path for buffers allocated in the kernel. It validates, checks capacity, allocates pageable
// memory, publishes the memory as the pending address, registers it, then finds the record to
// report its memory type. On success the record owns the memory; on every other outcome it is
// freed here.
IOReturn IOAudioEngineUserClient::registerClientBuffer(UInt32 streamID, UInt32 size, UInt32 bufferSetID,
                                                       UInt32* memoryType)
{
    IOAudioStream* stream = audioEngine->copyAudioStreamWithID(streamID);
    if (!stream)
        return kIOReturnNotFound;
    // Refuse what registerBuffer64 would refuse before allocating anything for it.
    IOReturn result = validBufferSize(stream, size) ? kIOReturnSuccess : kIOReturnBadArgument;
    // Serializes registrations through this path, so m_pendingAddress names only one allocation at
    // a time.
    std::lock_guard registering(m_registerLock);
    if (result == kIOReturnSuccess) {
        std::lock_guard guard(m_lock);
        // The capacity check comes before the allocation, so a full connection allocates nothing.
        if (m_buffers.size() >= kMaxClientBuffers)
            result = kIOReturnNoResources;
    }
    void* address = nullptr;
    if (result == kIOReturnSuccess && !(address = IOMallocPageable(size, 16)))
        result = kIOReturnNoMemory;
    if (result == kIOReturnSuccess) {
        {
            std::lock_guard guard(m_lock);
            m_pendingAddress = address;
        }
        // m_lock is not held across the call, because registerBuffer64 takes m_lock itself.
        result = registerBuffer64(stream, reinterpret_cast<mach_vm_address_t>(address), size, bufferSetID);
        std::lock_guard guard(m_lock);
        m_pendingAddress = nullptr;
        // The record is found by address, because registerBuffer64 does not return the memory
        // type.
        auto it = std::find_if(m_buffers.begin(), m_buffers.end(), [&](const Buffer* b) { return b->address == address; });
        if (result == kIOReturnSuccess && it != m_buffers.end()) {
            *memoryType = (*it)->memoryType;
            address = nullptr; // the buffer record owns it now
        } else if (result == kIOReturnSuccess) {
            result = kIOReturnError; // a subclass said yes without passing it on
        }
    }
    if (address)
        IOFreePageable(address, size);
    // Drops the reference from copyAudioStreamWithID; a registered record holds its own retain.
    stream->release();
    return result;
}

bool IOAudioEngineUserClient::validBufferSize(IOAudioStream* stream, UInt32 size) const
{
    // Example: 2 channels give 8 bytes per frame. With 512 frames, multiples of 8 from 8 to 4096
    // pass, while 12 or 4104 fail. Zero channels always fail.
    const uint64_t bytesPerFrame = uint64_t(stream->getFormat()->fNumChannels) * sizeof(float);
    const uint64_t frames = audioEngine->getNumSampleFramesPerBuffer();
    return bytesPerFrame != 0 && size != 0 && size % bytesPerFrame == 0 && size / bytesPerFrame <= frames;
}

IOReturn IOAudioEngineUserClient::registerBuffer64(IOAudioStream* audioStream, mach_vm_address_t sourceBuffer,
                                                   UInt32 bufSizeInBytes, UInt32 bufferSetID)
{
    // The stream must belong to this connection's engine.
    if (!audioStream || audioStream->getAudioEngine() != audioEngine || !sourceBuffer
        || !validBufferSize(audioStream, bufSizeInBytes))
        return kIOReturnBadArgument;
    std::lock_guard guard(m_lock);
    for (const Buffer* buffer : m_buffers) {
        // Each stream may have one buffer per set. Registering the same stream and set again
        // returns Busy.
        if (buffer->bufferSetID == bufferSetID && buffer->stream == audioStream)
            return kIOReturnBusy;
    }
    auto* buffer = new Buffer;
    buffer->stream = audioStream;
    audioStream->retain();
    buffer->address = reinterpret_cast<void*>(sourceBuffer);
    buffer->size = bufSizeInBytes;
    buffer->bufferSetID = bufferSetID;
    // Memory types rise with each registration from kMemoryTypeFirstBuffer and are not reused
    // after an unregister.
    buffer->memoryType = zelk_audio::kMemoryTypeFirstBuffer + m_nextMemoryType++;
    // The record owns the memory only during registerClientBuffer's pending allocation. At other
    // times m_pendingAddress is null and sourceBuffer is nonzero, so an address the caller
    // supplied stays the caller's.
    buffer->owned = buffer->address == m_pendingAddress;
    m_buffers.push_back(buffer);
    return kIOReturnSuccess;
}

IOReturn IOAudioEngineUserClient::unregisterBuffer64(mach_vm_address_t sourceBuffer, UInt32 bufferSetID)
{
    Buffer* removed = nullptr;
    {
        std::lock_guard guard(m_lock); // no I/O of this connection is running on it afterwards
        auto it = std::find_if(m_buffers.begin(), m_buffers.end(), [&](const Buffer* b) {
            return reinterpret_cast<mach_vm_address_t>(b->address) == sourceBuffer && b->bufferSetID == bufferSetID;
        });
        if (it == m_buffers.end())
            return kIOReturnNotFound;
        removed = *it;
        // The buffer leaves the list under the lock and is destroyed after the lock is released.
        m_buffers.erase(it);
    }
    destroyBuffer(removed);
    return kIOReturnSuccess;
}

IOReturn IOAudioEngineUserClient::unregisterClientBuffer(UInt32 memoryType)
{
    mach_vm_address_t address = 0;
    UInt32 bufferSetID = 0;
    {
        std::lock_guard guard(m_lock);
        auto it = std::find_if(m_buffers.begin(), m_buffers.end(),
                               [&](const Buffer* b) { return b->memoryType == memoryType; });
        if (it == m_buffers.end())
            return kIOReturnNotFound;
        address = reinterpret_cast<mach_vm_address_t>((*it)->address);
        bufferSetID = (*it)->bufferSetID;
    }
    // The lock is released before this call. If another unregister removes the buffer first, this
    // returns NotFound.
    return unregisterBuffer64(address, bufferSetID);
}

void IOAudioEngineUserClient::destroyBuffer(Buffer* buffer)
{
    // The client's own mapping of an owned buffer stays valid: it holds the shared memory itself.
    if (buffer->owned)
        IOFreePageable(buffer->address, buffer->size);
    // Drops the stream retain taken in registerBuffer64.
    buffer->stream->release();
    delete buffer;
}

void IOAudioEngineUserClient::freeAllBuffers()
{
    std::vector<Buffer*> buffers;
    {
        std::lock_guard guard(m_lock);
        // The swap empties the list under the lock. Destruction then runs without the lock, and
        // new lookups see an empty list.
        buffers.swap(m_buffers);
    }
    for (Buffer* buffer : buffers)
        destroyBuffer(buffer);
}

// ---- the I/O queue -------------------------------------------------------------------------------

IOReturn IOAudioEngineUserClient::ioQueueMemory(IOMemoryDescriptor** memory)
{
    std::lock_guard guard(m_queueLock);
    // clientClose sets m_closed before stopIOQueue, so no queue can be created after the queue has
    // been stopped.
    if (m_closed.load())
        return kIOReturnNotOpen;
    if (!m_ioQueue) {
        std::unique_ptr<EngineUserClientIOQueue> queue = EngineUserClientIOQueue::create(
            [this](UInt32 first, UInt32 loop, bool input, UInt32 set) { return performQueuedIO(first, loop, input, set); });
        if (!queue)
            return kIOReturnNoResources;
        m_ioQueue = queue.release();
    }
    *memory = IOMemoryDescriptor::withAddress(m_ioQueue->memory(), m_ioQueue->size(), kIODirectionInOut);
    return *memory ? kIOReturnSuccess : kIOReturnNoMemory;
}

void IOAudioEngineUserClient::stopIOQueue()
{
    EngineUserClientIOQueue* queue = nullptr;
    {
        std::lock_guard guard(m_queueLock);
        // The pointer is taken and cleared under the lock and deleted outside it, so a thread stop
        // never runs under m_queueLock. A later call finds null, and deleting null does nothing.
        queue = m_ioQueue;
        m_ioQueue = nullptr;
    }
    delete queue; // stops its thread first
}

IOReturn IOAudioEngineUserClient::performQueuedIO(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO,
                                                  UInt32 bufferSetID)
{
    // What externalMethod answers before any method of a connection whose engine has gone.
    if (isInactive() || audioEngine->isInactive())
        return kIOReturnNoDevice;
    // The two trailing arguments are unused and passed as zero.
    return performClientIO(firstSampleFrame, loopCount, inputIO, bufferSetID, 0, 0);
}

// ---- client operations --------------------------------------------------------------------------

void IOAudioEngineUserClient::setOnline(bool newOnline)
{
    m_online.store(newOnline);
}

// The default watchdog does nothing.
void IOAudioEngineUserClient::performWatchdogOutput(IOAudioClientBufferSet*, UInt32)
{
}

IOReturn IOAudioEngineUserClient::getConnectionID(UInt32* connectionID)
{
    if (!connectionID)
        return kIOReturnBadArgument;
    *connectionID = m_connectionID;
    return kIOReturnSuccess;
}

namespace {

// Gate actions run through runOnGate, which passes the engine as target and the client as arg0.
IOReturn start_client_action(OSObject* target, void* arg0, void*, void*, void*)
{
    return static_cast<IOAudioEngine*>(target)->startClient(static_cast<IOAudioEngineUserClient*>(arg0));
}

IOReturn stop_client_action(OSObject* target, void* arg0, void*, void*, void*)
{
    return static_cast<IOAudioEngine*>(target)->stopClient(static_cast<IOAudioEngineUserClient*>(arg0));
}

} // namespace

IOReturn IOAudioEngineUserClient::startClient()
{
    // A closed connection cannot be counted again. stopClient has no such check, so clientClose
    // can still drop the count after setting m_closed.
    if (m_closed.load())
        return kIOReturnNotOpen;
    return audioEngine->runOnGate(&start_client_action, audioEngine, this);
}

IOReturn IOAudioEngineUserClient::stopClient()
{
    return audioEngine->runOnGate(&stop_client_action, audioEngine, this);
}

// Returns the time of the next wrap to frame 0: the last stamp plus one buffer's duration,
// +10,666,666 ns for 512 frames at 48000 Hz. The stream and options are ignored. A failed read
// leaves the pair at zero, which is refused as "no stamp yet".
IOReturn IOAudioEngineUserClient::getNearestStartTime(IOAudioStream*, IOAudioTimeStamp* ioTimeStamp, UInt32)
{
    if (!ioTimeStamp)
        return kIOReturnBadArgument;
    UInt32 loopCount = 0;
    AbsoluteTime loopTime = 0;
    audioEngine->getLoopCountAndTimeStamp(&loopCount, &loopTime);
    const uint64_t frames = audioEngine->getNumSampleFramesPerBuffer();
    const uint64_t rate = audioEngine->getSampleRate()->whole;
    if ((loopCount == 0 && loopTime == 0) || frames == 0 || rate == 0)
        return kIOReturnNotReady;
    ioTimeStamp->sampleFrame = 0;
    ioTimeStamp->timeStamp = loopTime + frames * 1000000000ull / rate;
    return kIOReturnSuccess;
}

// Positions are compared as absolute frames, loop × ring + frame. With ring 512 and position 1776:
// loop 4, frame 200, 64 frames gives 2248 + 64 > 2288, so TooNew. Loop 2, frame 100 gives 1124,
// and 1776 > 1636, so TooOld. Output at loop 3, frame 260 with offset 32 gives 1796 < 1808, so
// TooOld.
IOReturn IOAudioEngineUserClient::checkRange(UInt32 firstSampleFrame, UInt32 loopCount, UInt32 frames, bool inputIO)
{
    uint64_t position = 0;
    if (!audioEngine->getPositionAt(kern::now_ns(), &position))
        return kIOReturnNotReady;
    const uint64_t ring = audioEngine->getNumSampleFramesPerBuffer();
    const uint64_t first = uint64_t(loopCount) * ring + firstSampleFrame;
    if (first + frames > position + ring)
        return kIOReturnIsoTooNew; // would overtake frames the hardware has not reached
    if (position > first + ring)
        return kIOReturnIsoTooOld; // the hardware has already been round once more
    // Output the hardware has already taken (it reads the offset ahead of the position) would
    // stay in the ring and be played a lap late: a late client's cycle is lost instead.
    if (!inputIO && first < position + audioEngine->getOutputSampleOffset())
        return kIOReturnIsoTooOld;
    return kIOReturnSuccess;
}

IOReturn IOAudioEngineUserClient::performClientIO(UInt32 firstSampleFrame, UInt32 loopCount, bool inputIO,
                                                  UInt32 bufferSetID, UInt32, UInt32)
{
    if (m_closed.load())
        return kIOReturnNotOpen;
    if (!isOnline())
        return kIOReturnNotReady;
    if (audioEngine->getState() != kIOAudioEngineRunning)
        return kIOReturnOffline;
    const UInt32 ring = audioEngine->getNumSampleFramesPerBuffer();
    // The frame must lie within the ring; whole laps belong in loopCount.
    if (firstSampleFrame >= ring)
        return kIOReturnBadArgument;
    const IOAudioStreamDirection wanted = inputIO ? kIOAudioStreamDirectionInput : kIOAudioStreamDirectionOutput;

    // Held for the whole transfer, so unregistering or freeing the buffers waits for it.
    std::lock_guard guard(m_lock); // the buffers stay while they are used
    // No allocation on the I/O path: a connection holds at most kMaxClientBuffers.
    std::array<const Buffer*, kMaxClientBuffers> chosen;
    size_t chosenCount = 0;
    UInt32 frames = 0;
    for (const Buffer* buffer : m_buffers) {
        if (buffer->bufferSetID != bufferSetID || buffer->stream->getDirection() != wanted)
            continue;
        // The channel count may have changed since the buffer was registered (a restart).
        if (!validBufferSize(buffer->stream, buffer->size))
            return kIOReturnBadArgument;
        // frames becomes the longest buffer's frame count in the set, and the range check covers
        // that length.
        frames = std::max<UInt32>(frames, buffer->size / (buffer->stream->getFormat()->fNumChannels * sizeof(float)));
        // Buffers beyond the array's size are skipped but still validated and counted in frames.
        if (chosenCount < chosen.size())
            chosen[chosenCount++] = buffer;
    }
    if (chosenCount == 0)
        return kIOReturnNotFound;
    IOReturn result = checkRange(firstSampleFrame, loopCount, frames, inputIO);
    if (result != kIOReturnSuccess)
        return result;
    // Input the hardware has not recorded yet (its callbacks run late) would be the previous lap.
    if (inputIO
        && !audioEngine->isInputRecordedThrough(uint64_t(loopCount) * ring + firstSampleFrame + frames))
        return kIOReturnNotReady;
    if (!inputIO) {
        const uint64_t first = uint64_t(loopCount) * ring + firstSampleFrame;
        switch (audioEngine->reachOfOutput(first, first + frames)) {
        case IOAudioEngine::OutputReach::kWritable:
            break;
        case IOAudioEngine::OutputReach::kUnheard:
            // kUnheard ends the call with success and nothing is written.
            return kIOReturnSuccess;
        case IOAudioEngine::OutputReach::kTaken:
            return kIOReturnIsoTooOld;
        case IOAudioEngine::OutputReach::kNotYet:
            return kIOReturnNotReady;
        }
    }
    // Each buffer moves its own frame count. The first failure is kept, but the remaining buffers
    // are still processed.
    for (size_t i = 0; i < chosenCount; ++i) {
        const Buffer* buffer = chosen[i];
        const UInt32 count = buffer->size / (buffer->stream->getFormat()->fNumChannels * sizeof(float));
        IOReturn done = inputIO
                            ? buffer->stream->readInputSamples(static_cast<float*>(buffer->address), firstSampleFrame,
                                                               count)
                            : buffer->stream->processOutputSamples(static_cast<const float*>(buffer->address),
                                                                   firstSampleFrame, loopCount, count);
        if (done != kIOReturnSuccess && result == kIOReturnSuccess)
            result = done;
    }
    return result;
}

// The default format-change and notification hooks deliver nothing. sendNotification reports
// success.
void IOAudioEngineUserClient::sendFormatChangeNotification(IOAudioStream*)
{
}

IOReturn IOAudioEngineUserClient::sendNotification(UInt32)
{
    return kIOReturnSuccess;
}
