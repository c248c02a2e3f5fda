// IOAudioEngine: life cycle, settings, streams, controls and the table of user clients.
// Running (states, client counting, the engine timer, status and samples) is in
// IOAudioEngineRunning.cpp.

#include <IOKit/audio/IOAudioEngine.h>

#include <IOKit/IOCommandGate.h>
#include <IOKit/IOLib.h>
#include <IOKit/IOTimerEventSource.h>
#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioControl.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <IOKit/audio/IOAudioStream.h>

#include <algorithm>

OSDefineMetaClassAndAbstractStructors(IOAudioEngine, IOService)

namespace {

// Releases every object of `table` after taking it out under `lock`.
template <class T>
std::vector<T*> take_all(std::mutex& lock, std::vector<T*>& table)
{
    // The table is left empty and nothing is released here; the caller detaches or releases each
    // entry after the lock is dropped.
    std::lock_guard guard(lock);
    std::vector<T*> taken;
    taken.swap(table);
    return taken;
}

} // namespace

// ---- life cycle ---------------------------------------------------------------------------------

bool IOAudioEngine::init(OSDictionary* properties)
{
    if (!IOService::init(properties))
        return false;
    // The status block is pageable memory freed in free with this same size.
    status = static_cast<IOAudioEngineStatus*>(IOMallocPageable(sizeof(IOAudioEngineStatus), 8));
    if (!status)
        return false;
    status->fVersion = kIOAudioEngineCurrentStatusStructVersion;
    setProperty(kIOAudioEngineStateKey, static_cast<unsigned long long>(kIOAudioEngineStopped), 32);
    return true;
}

void IOAudioEngine::free()
{
    // stop normally empties the client and stream tables first, so these loops release only what
    // is left when stop never ran.
    for (IOAudioEngineUserClient* client : take_all(m_tablesLock, m_userClients))
        client->release();
    for (IOAudioStream* stream : take_all(m_tablesLock, m_streams))
        stream->release();
    for (IOAudioControl* control : take_all(m_tablesLock, m_controls))
        control->release();
    // The timer and gate are released before the work loop, whose reference start took.
    OSSafeReleaseNULL(engineTimer);
    OSSafeReleaseNULL(commandGate);
    OSSafeReleaseNULL(workLoop);
    if (status) {
        IOFreePageable(status, sizeof(IOAudioEngineStatus));
        status = nullptr;
    }
    IOService::free();
}

bool IOAudioEngine::start(IOService* provider)
{
    return start(provider, OSDynamicCast(IOAudioDevice, provider));
}

bool IOAudioEngine::start(IOService* provider, IOAudioDevice* device)
{
    // The provider must be an IOAudioDevice with a work loop: start(IOService*) passes null for
    // any other provider through OSDynamicCast, and start then fails.
    if (!device || !device->getWorkLoop() || !IOService::start(provider))
        return false;
    audioDevice = device;
    workLoop = device->getWorkLoop();
    workLoop->retain(); // kept until free: late client calls still find the gate
    commandGate = IOCommandGate::commandGate(this);
    engineTimer = IOTimerEventSource::timerEventSource(this, &IOAudioEngine::engineTimerFired);
    // initHardware runs only once both event sources are on the loop. On any failure, getWorkLoop
    // tells which sources reached the loop and only those are removed; the objects and the work
    // loop reference are left for free.
    if (!commandGate || !engineTimer || workLoop->addEventSource(commandGate) != kIOReturnSuccess
        || workLoop->addEventSource(engineTimer) != kIOReturnSuccess || !initHardware(provider)) {
        if (engineTimer && engineTimer->getWorkLoop())
            workLoop->removeEventSource(engineTimer);
        if (commandGate && commandGate->getWorkLoop())
            workLoop->removeEventSource(commandGate);
        audioDevice = nullptr;
        return false;
    }
    return true;
}

namespace {

// Run through runOnGate, so stopping the engine, dropping its clients and detaching its streams
// happen as one work-loop action, never interleaved with client_closed_action.
IOReturn stop_engine_action(OSObject* target, void*, void*, void*, void*)
{
    auto* engine = static_cast<IOAudioEngine*>(target);
    engine->stopAudioEngine();
    engine->detachUserClients();
    engine->detachAudioStreams();
    return kIOReturnSuccess;
}

} // namespace

void IOAudioEngine::stop(IOService* provider)
{
    runOnGate(&stop_engine_action, this);
    // Controls are taken out after the gate action; each loses its work loop first, so a later
    // setValue runs setValueAction directly rather than through this engine's loop.
    for (IOAudioControl* control : take_all(m_tablesLock, m_controls)) {
        control->setWorkLoop(nullptr);
        if (control->isParent(this, gIOServicePlane))
            control->detach(this);
        control->release();
    }
    // Only sources still on the loop are removed; the work loop reference itself stays until free.
    if (workLoop) {
        if (engineTimer && engineTimer->getWorkLoop())
            workLoop->removeEventSource(engineTimer);
        if (commandGate && commandGate->getWorkLoop())
            workLoop->removeEventSource(commandGate);
    }
    audioDevice = nullptr;
    IOService::stop(provider);
}

bool IOAudioEngine::initHardware(IOService*)
{
    return true;
}

bool IOAudioEngine::willTerminate(IOService* provider, IOOptionBits options)
{
    return IOService::willTerminate(provider, options);
}

bool IOAudioEngine::terminate(IOOptionBits options)
{
    return IOService::terminate(options);
}

void IOAudioEngine::detach(IOService* provider)
{
    IOService::detach(provider);
}

IOReturn IOAudioEngine::message(UInt32 type, IOService* provider, void* argument)
{
    return IOService::message(type, provider, argument);
}

IOReturn IOAudioEngine::runOnGate(GateAction action, OSObject* target, void* arg0, void* arg1, void* arg2,
                                  void* arg3)
{
    // Without a work loop (before start, or after a failed one) the action runs at once on the
    // caller's thread.
    if (workLoop)
        return workLoop->runAction(action, target, arg0, arg1, arg2, arg3);
    return action(target, arg0, arg1, arg2, arg3);
}

// ---- user clients -----------------------------------------------------------------------------

IOReturn IOAudioEngine::newUserClient(task_t task, void* securityID, UInt32 type, IOUserClient** handler)
{
    return newUserClient(task, securityID, type, nullptr, handler);
}

IOReturn IOAudioEngine::newUserClient(task_t task, void* securityID, UInt32 type, OSDictionary* properties,
                                      IOUserClient** handler)
{
    if (!handler)
        return kIOReturnBadArgument;
    *handler = nullptr;
    // An inactive engine takes no new clients; *handler is already null, so every failure leaves
    // it null.
    if (isInactive())
        return kIOReturnNotAttached;
    IOAudioEngineUserClient* client = nullptr;
    IOReturn result = properties ? createUserClient(task, securityID, type, &client, properties)
                                 : createUserClient(task, securityID, type, &client);
    if (result != kIOReturnSuccess)
        return result;
    // A success result with no client is treated as out of memory.
    if (!client)
        return kIOReturnNoMemory;
    if (!client->attach(this)) {
        client->release();
        return kIOReturnNotAttached;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnError;
    }
    // addUserClient takes its own reference, so the client then holds two: the table's, dropped by
    // removeUserClient or detachUserClients, and the caller's.
    addUserClient(client);
    *handler = client; // the creation reference goes to the caller
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                         IOAudioEngineUserClient** newUserClient)
{
    return createUserClient(task, securityID, type, newUserClient, nullptr);
}

IOReturn IOAudioEngine::createUserClient(task_t task, void* securityID, UInt32 type,
                                         IOAudioEngineUserClient** newUserClient, OSDictionary* properties)
{
    if (!newUserClient)
        return kIOReturnBadArgument;
    *newUserClient = properties ? IOAudioEngineUserClient::withAudioEngine(this, task, securityID, type, properties)
                                : IOAudioEngineUserClient::withAudioEngine(this, task, securityID, type);
    return *newUserClient ? kIOReturnSuccess : kIOReturnNoMemory;
}

IOReturn IOAudioEngine::addUserClient(IOAudioEngineUserClient* userClient)
{
    if (!userClient)
        return kIOReturnBadArgument;
    std::lock_guard guard(m_tablesLock);
    // A client already listed is neither retained nor added again, so a repeated add leaves counts
    // unchanged.
    if (std::find(m_userClients.begin(), m_userClients.end(), userClient) == m_userClients.end()) {
        userClient->retain();
        m_userClients.push_back(userClient);
    }
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::removeUserClient(IOAudioEngineUserClient* userClient)
{
    IOAudioEngineUserClient* removed = nullptr;
    {
        std::lock_guard guard(m_tablesLock);
        auto it = std::find(m_userClients.begin(), m_userClients.end(), userClient);
        if (it == m_userClients.end())
            return kIOReturnNotFound;
        removed = *it;
        m_userClients.erase(it);
    }
    // The release happens after the lock is dropped, so a final release never runs under
    // m_tablesLock.
    removed->release();
    return kIOReturnSuccess;
}

void IOAudioEngine::detachUserClients()
{
    for (IOAudioEngineUserClient* client : take_all(m_tablesLock, m_userClients)) {
        // Each online client is taken offline and the active-client count lowered once, before it
        // is terminated.
        if (client->isOnline()) {
            client->setOnline(false);
            decrementActiveUserClients();
        }
        if (!client->isInactive())
            client->terminate();
        client->release();
    }
}

namespace {

IOReturn client_closed_action(OSObject* target, void* arg0, void*, void*, void*)
{
    auto* engine = static_cast<IOAudioEngine*>(target);
    auto* client = static_cast<IOAudioEngineUserClient*>(arg0);
    // An online client is stopped before it leaves the table. When stop_engine_action already
    // emptied the table, removeUserClient returns not found and nothing more is released.
    if (client->isOnline())
        engine->stopClient(client);
    engine->removeUserClient(client);
    return kIOReturnSuccess;
}

} // namespace

void IOAudioEngine::clientClosed(IOAudioEngineUserClient* userClient)
{
    if (userClient)
        runOnGate(&client_closed_action, this, userClient);
}

// ---- configuration ------------------------------------------------------------------------------

void IOAudioEngine::beginConfigurationChange()
{
    configurationChangeInProgress.store(true);
}

void IOAudioEngine::completeConfigurationChange()
{
    configurationChangeInProgress.store(false);
    // The generation rises only on completion; cancelConfigurationChange clears the flag and
    // leaves it.
    configurationGeneration.fetch_add(1);
    sendNotification(kIOAudioEngineChangeNotification);
}

void IOAudioEngine::cancelConfigurationChange()
{
    configurationChangeInProgress.store(false);
}

void IOAudioEngine::setDescription(const char* description)
{
    if (description)
        setProperty(kIOAudioEngineDescriptionKey, description);
}

void IOAudioEngine::setSampleRate(const IOAudioSampleRate* newSampleRate)
{
    if (!newSampleRate)
        return;
    // getSampleRate returns a pointer to this member, so holders of that pointer see each later
    // rate.
    m_sampleRateRecord = *newSampleRate;
    sampleRateFraction.store(newSampleRate->fraction);
    sampleRateWhole.store(newSampleRate->whole);
    // Only the whole part of the rate reaches the registry.
    setProperty(kIOAudioEngineSampleRateKey, newSampleRate->whole, 32);
}

const IOAudioSampleRate* IOAudioEngine::getSampleRate()
{
    return &m_sampleRateRecord;
}

void IOAudioEngine::setNumSampleFramesPerBuffer(UInt32 numSampleFrames)
{
    numSampleFramesPerBuffer.store(numSampleFrames);
    setProperty(kIOAudioEngineNumSampleFramesPerBufferKey, numSampleFrames, 32);
}

UInt32 IOAudioEngine::getNumSampleFramesPerBuffer()
{
    return numSampleFramesPerBuffer.load();
}

void IOAudioEngine::setSampleOffset(UInt32 sampleOffset)
{
    setInputSampleOffset(sampleOffset);
    setOutputSampleOffset(sampleOffset);
}

void IOAudioEngine::setInputSampleOffset(UInt32 sampleOffset)
{
    inputSampleOffset.store(sampleOffset);
    setProperty(kIOAudioEngineInputSampleOffsetKey, sampleOffset, 32);
}

void IOAudioEngine::setOutputSampleOffset(UInt32 sampleOffset)
{
    outputSampleOffset.store(sampleOffset);
    setProperty(kIOAudioEngineOutputSampleOffsetKey, sampleOffset, 32);
}

void IOAudioEngine::setSampleLatency(UInt32 numSamples)
{
    setInputSampleLatency(numSamples);
    setOutputSampleLatency(numSamples);
}

void IOAudioEngine::setInputSampleLatency(UInt32 numSamples)
{
    inputSampleLatency.store(numSamples);
    setProperty(kIOAudioEngineInputSampleLatencyKey, numSamples, 32);
}

void IOAudioEngine::setOutputSampleLatency(UInt32 numSamples)
{
    outputSampleLatency.store(numSamples);
    setProperty(kIOAudioEngineOutputSampleLatencyKey, numSamples, 32);
}

// ---- streams ------------------------------------------------------------------------------------

IOReturn IOAudioEngine::addAudioStream(IOAudioStream* stream)
{
    // The stream must already name this engine as its own.
    if (!stream || stream->getAudioEngine() != this)
        return kIOReturnBadArgument;
    {
        std::lock_guard guard(m_tablesLock);
        // A stream already listed succeeds without being attached or retained again.
        if (std::find(m_streams.begin(), m_streams.end(), stream) != m_streams.end())
            return kIOReturnSuccess;
    }
    if (!stream->isParent(this, gIOServicePlane) && !stream->attach(this))
        return kIOReturnError;
    std::lock_guard guard(m_tablesLock);
    // Zero marks an unassigned ID: when m_nextStreamID holds 5, the stream gets 5 and the counter
    // moves to 6; a nonzero ID is kept.
    if (stream->streamID == 0)
        stream->streamID = m_nextStreamID++;
    stream->retain();
    m_streams.push_back(stream);
    return kIOReturnSuccess;
}

void IOAudioEngine::detachAudioStreams()
{
    for (IOAudioStream* stream : take_all(m_tablesLock, m_streams)) {
        if (stream->isParent(this, gIOServicePlane))
            stream->detach(this);
        stream->release();
    }
}

void IOAudioEngine::updateChannelNumbers()
{
    // Works on a copy from audioStreams, with no retains, so setProperty runs without
    // m_tablesLock.
    for (IOAudioStream* stream : audioStreams()) {
        stream->setProperty(kIOAudioStreamStartingChannelIDKey, stream->getStartingChannelID(), 32);
        stream->setProperty(kIOAudioStreamNumChannelsKey, stream->getFormat()->fNumChannels, 32);
    }
}

std::vector<IOAudioStream*> IOAudioEngine::audioStreams() const
{
    std::lock_guard guard(m_tablesLock);
    return m_streams;
}

IOAudioStream* IOAudioEngine::copyAudioStreamWithID(UInt32 streamID) const
{
    std::lock_guard guard(m_tablesLock);
    for (IOAudioStream* stream : m_streams) {
        if (stream->getStreamID() == streamID) {
            // The caller owns this reference and must release it; no match returns null.
            stream->retain();
            return stream;
        }
    }
    return nullptr;
}

IOReturn IOAudioEngine::performFormatChange(IOAudioStream*, const IOAudioStreamFormat*, const IOAudioSampleRate*)
{
    // The base version accepts every format change and does nothing.
    return kIOReturnSuccess;
}

namespace {

std::vector<IOAudioEngineUserClient*> copy_clients(std::mutex& lock, const std::vector<IOAudioEngineUserClient*>& table)
{
    std::lock_guard guard(lock);
    // Each client is retained under the lock, so callers can notify it without the lock while it
    // cannot be freed; they release each one afterwards.
    for (IOAudioEngineUserClient* client : table)
        client->retain();
    return table;
}

} // namespace

void IOAudioEngine::sendFormatChangeNotification(IOAudioStream* audioStream)
{
    // A format change raises the generation directly, outside begin and complete.
    configurationGeneration.fetch_add(1);
    for (IOAudioEngineUserClient* client : copy_clients(m_tablesLock, m_userClients)) {
        client->sendFormatChangeNotification(audioStream);
        client->release();
    }
}

void IOAudioEngine::sendNotification(UInt32 notificationType)
{
    for (IOAudioEngineUserClient* client : copy_clients(m_tablesLock, m_userClients)) {
        client->sendNotification(notificationType);
        client->release();
    }
}

// ---- controls -----------------------------------------------------------------------------------

IOReturn IOAudioEngine::addDefaultAudioControl(IOAudioControl* control)
{
    if (!control)
        return kIOReturnBadArgument;
    {
        std::lock_guard guard(m_tablesLock);
        // A control already listed succeeds without being attached, retained or given the loop
        // again.
        if (std::find(m_controls.begin(), m_controls.end(), control) != m_controls.end())
            return kIOReturnSuccess;
    }
    if (!control->isParent(this, gIOServicePlane) && !control->attach(this))
        return kIOReturnError;
    // With the engine's loop, the control's setValue runs through runAction; before start this is
    // null and setValue runs inline.
    control->setWorkLoop(workLoop);
    std::lock_guard guard(m_tablesLock);
    control->retain();
    m_controls.push_back(control);
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::removeDefaultAudioControl(IOAudioControl* control)
{
    {
        std::lock_guard guard(m_tablesLock);
        auto it = std::find(m_controls.begin(), m_controls.end(), control);
        if (it == m_controls.end())
            return kIOReturnNotFound;
        m_controls.erase(it);
    }
    // The work loop is cleared before detach and release, so later setValue calls run inline.
    control->setWorkLoop(nullptr);
    if (control->isParent(this, gIOServicePlane))
        control->detach(this);
    control->release();
    return kIOReturnSuccess;
}

std::vector<IOAudioControl*> IOAudioEngine::defaultAudioControls() const
{
    std::lock_guard guard(m_tablesLock);
    // A copy with no retains: entries stay valid only while the engine keeps them.
    return m_controls;
}
