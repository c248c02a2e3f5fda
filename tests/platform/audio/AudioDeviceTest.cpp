// The audio family base: a device starts through initHardware on its own work loop, keeps
// identity properties, and owns the engines it activates.

#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <kern/Registry.h>
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// The event log shared by the test classes below. The mutex guards it because the registry may
// start and free services off the test thread.
std::mutex g_lock;
std::vector<std::string> g_events;

void record(const std::string& e)
{
    std::lock_guard guard(g_lock);
    g_events.push_back(e);
}

// Hands back the events recorded so far, moving them out while the lock is held.
std::vector<std::string> take()
{
    std::lock_guard guard(g_lock);
    return std::move(g_events);
}

} // namespace

// A device that records whether it already has a work loop when initHardware runs. A
// "FailHardware" property makes it refuse before the base class is called.
class AudTestDevice : public IOAudioDevice {
    OSDeclareDefaultStructors(AudTestDevice);

public:
    bool initHardware(IOService* provider) override
    {
        record(std::string("initHardware") + (getWorkLoop() ? " with-loop" : " no-loop"));
        if (getProperty("FailHardware") == kOSBooleanTrue || !IOAudioDevice::initHardware(provider))
            return false;
        // The identity strings and transport type that the first test reads back as registry
        // properties.
        setDeviceName("SORN EVM");
        setDeviceShortName("SORN");
        setManufacturerName("ZE Duvoduzezado");
        setDeviceTransportType(kIOAudioDeviceTransportTypeFireWire);
        return true;
    }

protected:
    // Records the device's destruction, so tests can tell when the registry let go of it.
    void free() override
    {
        record("device free");
        IOAudioDevice::free();
    }
};
OSDefineMetaClassAndStructors(AudTestDevice, IOAudioDevice)

class AudTestEngine : public IOAudioEngine {
    OSDeclareDefaultStructors(AudTestEngine);

public:
    bool initHardware(IOService* provider) override
    {
        record("engine initHardware");
        return getProperty("FailHardware") != kOSBooleanTrue && IOAudioEngine::initHardware(provider);
    }
    void stop(IOService* provider) override
    {
        record("engine stop");
        IOAudioEngine::stop(provider);
    }
    // setState is not public, so this wrapper lets a test put the engine in the running state
    // without starting any hardware.
    void markRunning() { setState(kIOAudioEngineRunning); }
    UInt32 getCurrentSampleFrame() override { return 0; }

protected:
    void free() override
    {
        record("engine free");
        IOAudioEngine::free();
    }
};
OSDefineMetaClassAndStructors(AudTestEngine, IOAudioEngine)

class AudTestNub : public IOService {
    OSDeclareDefaultStructors(AudTestNub);
};
OSDefineMetaClassAndStructors(AudTestNub, IOService)

namespace {

class AudioDeviceTest : public ::testing::Test {
protected:
    // Discards events left over from earlier tests.
    void SetUp() override { take(); }
    void TearDown() override
    {
        if (m_nub) {
            // Terminating synchronously brings down the device matched onto the nub before the
            // nub's own reference from OSTypeAlloc is dropped.
            m_nub->terminate(kIOServiceSynchronous);
            m_nub->release();
        }
        // Removing the personality keeps later tests' nubs from matching this device class.
        kern::Registry::remove_personalities("AudTestDevice");
        EXPECT_TRUE(kern::Registry::wait_quiet());
    }

    // Matches an AudTestDevice onto a fresh nub; returns the device, or null when it refused.
    AudTestDevice* start_device(bool fail_hardware)
    {
        // The personality names the class to instantiate and the provider class to match. The
        // dictionary retains what it holds, so the local references are released at once.
        OSDictionary* p = OSDictionary::withCapacity(4);
        OSString* cls = OSString::withCString("AudTestDevice");
        OSString* provider = OSString::withCString("AudTestNub");
        p->setObject(kIOClassKey, cls);
        p->setObject(kIOProviderClassKey, provider);
        if (fail_hardware)
            p->setObject("FailHardware", kOSBooleanTrue);
        cls->release();
        provider->release();
        kern::Registry::add_personality(p);
        p->release();

        m_nub = OSTypeAlloc(AudTestNub);
        m_nub->init();
        m_nub->attach(kern::Registry::root());
        // registerService starts matching on the registry. wait_quiet blocks until matching and
        // the device's start have finished, so getClient is either the started device or null.
        m_nub->registerService();
        EXPECT_TRUE(kern::Registry::wait_quiet());
        return OSDynamicCast(AudTestDevice, m_nub->getClient());
    }

    AudTestNub* m_nub = nullptr;
};

} // namespace

TEST_F(AudioDeviceTest, StartRunsInitHardwareOnADeviceWithItsOwnWorkLoop)
{
    AudTestDevice* device = start_device(false);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(take(), (std::vector<std::string>{"initHardware with-loop"}));
    EXPECT_NE(device->getWorkLoop(), nullptr);
    // The nub has no work loop, so the device's loop was created for it rather than inherited from
    // its provider.
    EXPECT_EQ(m_nub->getWorkLoop(), nullptr);

    auto text = [&](const char* key) {
        OSString* s = OSDynamicCast(OSString, device->getProperty(key));
        return std::string(s ? s->getCStringNoCopy() : "<none>");
    };
    EXPECT_EQ(text(kIOAudioDeviceNameKey), "SORN EVM");
    EXPECT_EQ(text(kIOAudioDeviceShortNameKey), "SORN");
    EXPECT_EQ(text(kIOAudioDeviceManufacturerNameKey), "ZE Duvoduzezado");
    OSNumber* transport = OSDynamicCast(OSNumber, device->getProperty(kIOAudioDeviceTransportTypeKey));
    ASSERT_NE(transport, nullptr);
    // setDeviceTransportType stores the transport as an OSNumber property.
    EXPECT_EQ(transport->unsigned32BitValue(), 0x31333934u);

    m_nub->terminate(kIOServiceSynchronous);
    // Terminating the nub frees the device. TearDown then terminates the same nub again.
    EXPECT_EQ(take(), (std::vector<std::string>{"device free"}));
}

TEST_F(AudioDeviceTest, FailingInitHardwareFailsTheStart)
{
    EXPECT_EQ(start_device(true), nullptr);
    // initHardware ran with a work loop in place, and its refusal freed the device.
    EXPECT_EQ(take(), (std::vector<std::string>{"initHardware with-loop", "device free"}));
}

TEST_F(AudioDeviceTest, ActivatedEnginesAreOwnedUntilDeactivated)
{
    AudTestDevice* device = start_device(false);
    ASSERT_NE(device, nullptr);
    take();

    AudTestEngine* engine = OSTypeAlloc(AudTestEngine);
    ASSERT_TRUE(engine->init(nullptr));
    ASSERT_EQ(device->activateAudioEngine(engine), kIOReturnSuccess);
    engine->release(); // as the driver does after activation: the device keeps it
    EXPECT_EQ(engine->getAudioDevice(), device);
    // The engine runs on the device's work loop and has the device as its provider.
    EXPECT_EQ(engine->getWorkLoop(), device->getWorkLoop());
    EXPECT_EQ(engine->getProvider(), device);
    EXPECT_EQ(device->audioEngines(), (std::vector<IOAudioEngine*>{engine}));

    OSDictionary* match = IOService::serviceMatching("AudTestEngine");
    // With a timeout of 0 the lookup still finds the engine, so activation has registered it. The
    // result is retained, hence the release below.
    IOService* found = IOService::waitForMatchingService(match, 0);
    match->release();
    EXPECT_EQ(found, engine);
    OSSafeReleaseNULL(found);

    device->deactivateAllAudioEngines();
    EXPECT_TRUE(device->audioEngines().empty());
    ASSERT_TRUE(kern::Registry::wait_quiet());
    // Deactivation stops the engine and drops the device's hold, which frees the engine.
    EXPECT_EQ(take(), (std::vector<std::string>{"engine initHardware", "engine stop", "engine free"}));

    // An engine that fails to start is not kept.
    AudTestEngine* broken = OSTypeAlloc(AudTestEngine);
    OSDictionary* props = OSDictionary::withCapacity(1);
    props->setObject("FailHardware", kOSBooleanTrue);
    ASSERT_TRUE(broken->init(props));
    props->release();
    EXPECT_EQ(device->activateAudioEngine(broken, false), kIOReturnError);
    EXPECT_EQ(broken->getProvider(), nullptr);
    // The failed activation left the engine unattached, and only the caller's own reference
    // remains.
    EXPECT_EQ(broken->getRetainCount(), 1);
    broken->release();
    EXPECT_EQ(device->activateAudioEngine(nullptr), kIOReturnBadArgument);
}

TEST(AudioEngine, PauseAndResumeKeepTheFamilysBookkeeping)
{
    AudTestEngine* engine = OSTypeAlloc(AudTestEngine);
    ASSERT_TRUE(engine->init(nullptr));

    // A resume without a pause is tolerated and changes nothing.
    EXPECT_EQ(engine->resumeAudioEngine(), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineStopped);

    engine->markRunning();
    // Two pauses make a pause count of two, and it takes one resume per pause to bring the state
    // back.
    engine->pauseAudioEngine();
    engine->pauseAudioEngine();
    EXPECT_EQ(engine->getState(), kIOAudioEnginePaused);
    engine->resumeAudioEngine();
    EXPECT_EQ(engine->getState(), kIOAudioEnginePaused); // one pause still outstanding
    engine->resumeAudioEngine();
    // The state after resuming is Resumed, not the Running set before the pauses.
    EXPECT_EQ(engine->getState(), kIOAudioEngineResumed);
    EXPECT_EQ(engine->getPauseCount(), 0u);

    engine->beginConfigurationChange();
    engine->beginConfigurationChange(); // a flag, not a counter
    EXPECT_TRUE(engine->isConfigurationChangeInProgress());
    engine->completeConfigurationChange();
    EXPECT_FALSE(engine->isConfigurationChangeInProgress());
    engine->release();
}
