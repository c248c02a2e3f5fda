#include <IOKit/audio/IOAudioEngine.h>

#include <IOKit/audio/IOAudioDevice.h>

OSDefineMetaClassAndStructors(IOAudioEngine, IOService)

bool IOAudioEngine::init(OSDictionary* properties)
{
    return IOService::init(properties);
}

bool IOAudioEngine::start(IOService* provider)
{
    return start(provider, OSDynamicCast(IOAudioDevice, provider));
}

bool IOAudioEngine::start(IOService* provider, IOAudioDevice* device)
{
    if (!device || !IOService::start(provider))
        return false;
    audioDevice = device;
    workLoop = device->getWorkLoop();
    return initHardware(provider);
}

void IOAudioEngine::stop(IOService* provider)
{
    setState(kIOAudioEngineStopped);
    audioDevice = nullptr;
    workLoop = nullptr;
    IOService::stop(provider);
}

bool IOAudioEngine::initHardware(IOService*)
{
    return true;
}

void IOAudioEngine::beginConfigurationChange()
{
    configurationChangeInProgress.store(true);
}

void IOAudioEngine::completeConfigurationChange()
{
    configurationChangeInProgress.store(false);
}

void IOAudioEngine::cancelConfigurationChange()
{
    configurationChangeInProgress.store(false);
}

IOReturn IOAudioEngine::pauseAudioEngine()
{
    pauseCount.fetch_add(1);
    IOAudioEngineState s = state.load();
    if (s == kIOAudioEngineRunning || s == kIOAudioEngineResumed)
        setState(kIOAudioEnginePaused);
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::resumeAudioEngine()
{
    UInt32 count = pauseCount.load();
    if (count == 0)
        return kIOReturnSuccess; // a resume without a pause changes nothing
    pauseCount.store(count - 1);
    if (count == 1 && state.load() == kIOAudioEnginePaused)
        setState(kIOAudioEngineResumed);
    return kIOReturnSuccess;
}

void IOAudioEngine::setState(IOAudioEngineState newState)
{
    state.store(newState);
}
