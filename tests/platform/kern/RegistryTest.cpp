// The registry: personalities, matching on the registry thread, driver life cycle, termination,
// messages and waiting for services.

#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>
#include <kern/Clock.h>
#include <kern/Registry.h>
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What the recording driver saw, in order: "<event>:<provider GUID>".
struct EventLog {
    // This guards `events` and the flag, since driver calls arrive on the registry thread while
    // the test thread reads.
    std::mutex lock;
    std::vector<std::string> events;
    bool all_on_registry_thread = true;

    void add(const std::string& event)
    {
        std::lock_guard guard(lock);
        events.push_back(event);
        // One event from any other thread clears the flag for good, until the next reset.
        if (!kern::Registry::on_registry_thread())
            all_on_registry_thread = false;
    }
    std::vector<std::string> take()
    {
        std::lock_guard guard(lock);
        // The recorded events are moved out under the lock. Tests call this both to check events
        // and to discard those from setup.
        return std::move(events);
    }
    void reset()
    {
        std::lock_guard guard(lock);
        events.clear();
        all_on_registry_thread = true;
    }
};

EventLog g_log;

UInt64 guid_of(const IOService* service)
{
    // Returns 0 for a null service, or for one whose GUID is missing or not a number.
    OSNumber* n = service ? OSDynamicCast(OSNumber, service->getProperty("GUID")) : nullptr;
    return n ? n->unsigned64BitValue() : 0;
}

bool flag(const IOService* service, const char* key)
{
    // Compares against the shared true object, so a property holding false, or any other value,
    // does not count.
    return service->getProperty(key) == kOSBooleanTrue;
}

} // namespace

// A provider whose family matches on "GUID" through the matching hook.
class RegTestNub : public IOService {
    OSDeclareDefaultStructors(RegTestNub);

public:
    static RegTestNub* make(UInt64 guid)
    {
        // The nub is initialised with its GUID but not attached or registered. The caller owns the
        // one reference.
        RegTestNub* nub = OSTypeAlloc(RegTestNub);
        nub->init();
        nub->setProperty("GUID", guid, 64);
        return nub;
    }
    // A personality matches only when its GUID equals this nub's. A personality with no GUID entry
    // matches any nub, as personality() relies on.
    bool matchPropertyTable(OSDictionary* table, SInt32*) override { return compareProperty(table, "GUID"); }
};
OSDefineMetaClassAndStructors(RegTestNub, IOService)

class RegTestSpecialNub : public RegTestNub {
    OSDeclareDefaultStructors(RegTestSpecialNub);
};
OSDefineMetaClassAndStructors(RegTestSpecialNub, RegTestNub)

// Records its life cycle; refuses in probe or start when its personality says so.
class RegTestDriver : public IOService {
    OSDeclareDefaultStructors(RegTestDriver);

public:
    bool init(OSDictionary* dictionary) override
    {
        if (!IOService::init(dictionary))
            return false;
        g_log.add("init");
        return true;
    }
    bool attach(IOService* provider) override
    {
        g_log.add("attach:" + std::to_string(guid_of(provider)));
        return IOService::attach(provider);
    }
    IOService* probe(IOService* provider, SInt32* score) override
    {
        g_log.add("probe:" + std::to_string(guid_of(provider)));
        // The personality's entries become this driver's properties, so a "RefuseProbe" entry in
        // the personality makes probe return nullptr.
        return flag(this, "RefuseProbe") ? nullptr : IOService::probe(provider, score);
    }
    bool start(IOService* provider) override
    {
        g_log.add("start:" + std::to_string(guid_of(provider)));
        // A "FailStart" entry makes start fail, and in that case IOService::start is never
        // reached.
        return !flag(this, "FailStart") && IOService::start(provider);
    }
    IOReturn message(UInt32 type, IOService* provider, void* argument) override
    {
        char text[32];
        // %x prints lowercase hex without a prefix. For example, kIOMessageServiceIsResumed
        // (0xE0000030) is logged as "message:e0000030".
        std::snprintf(text, sizeof text, "message:%x", type);
        g_log.add(text);
        return IOService::message(type, provider, argument);
    }
    bool willTerminate(IOService* provider, IOOptionBits options) override
    {
        g_log.add("willTerminate:" + std::to_string(guid_of(provider)));
        return IOService::willTerminate(provider, options);
    }
    void stop(IOService* provider) override
    {
        g_log.add("stop:" + std::to_string(guid_of(provider)));
        IOService::stop(provider);
    }
    void detach(IOService* provider) override
    {
        g_log.add("detach:" + std::to_string(guid_of(provider)));
        IOService::detach(provider);
    }

protected:
    void free() override
    {
        g_log.add("free");
        IOService::free();
    }
};
OSDefineMetaClassAndStructors(RegTestDriver, IOService)

namespace {

// A personality for RegTestDriver on `provider_class`; `guid` 0 means "any GUID".
OSDictionary* personality(const char* provider_class, UInt64 guid = 0)
{
    OSDictionary* p = OSDictionary::withCapacity(4);
    p->setObject(kIOClassKey, OSString::withCString("RegTestDriver"));
    // setObject retained the string, so this release drops the creation reference and leaves the
    // dictionary as the only owner. The same pattern is used for the provider class below.
    p->getObject(kIOClassKey)->release();
    p->setObject(kIOProviderClassKey, OSString::withCString(provider_class));
    p->getObject(kIOProviderClassKey)->release();
    if (guid) {
        OSNumber* n = OSNumber::withNumber(guid, 64);
        p->setObject("GUID", n);
        n->release();
    }
    OSString* product = OSString::withCString("Test Product");
    p->setObject("ProductName", product);
    product->release();
    // The caller owns the returned dictionary.
    return p;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { g_log.reset(); }
    void TearDown() override
    {
        // Each nub is terminated synchronously and then loses the fixture's reference. After the
        // personalities are removed, waiting for quiet makes sure no matching job from this test
        // runs into the next one.
        for (RegTestNub* nub : m_nubs) {
            nub->terminate(kIOServiceSynchronous);
            nub->release();
        }
        kern::Registry::remove_personalities("RegTestDriver");
        EXPECT_TRUE(kern::Registry::wait_quiet());
    }

    void add(OSDictionary* p)
    {
        kern::Registry::add_personality(p);
        // The fixture gives up its own reference once the dictionary has been handed to the
        // registry.
        p->release();
    }
    RegTestNub* nub(UInt64 guid, bool special = false)
    {
        RegTestNub* n = special ? static_cast<RegTestNub*>(OSTypeAlloc(RegTestSpecialNub)) : OSTypeAlloc(RegTestNub);
        n->init();
        n->setProperty("GUID", guid, 64);
        // Nubs are attached to the root but left unregistered. Matching for a nub only starts when
        // the test calls registerService.
        EXPECT_TRUE(n->attach(kern::Registry::root()));
        m_nubs.push_back(n);
        return n;
    }
    void settle() { ASSERT_TRUE(kern::Registry::wait_quiet()); }

    std::vector<RegTestNub*> m_nubs;
};

} // namespace

TEST_F(RegistryTest, PersonalityMatchesByProviderClassAndGuid)
{
    add(personality("RegTestNub", 0x1111));
    RegTestNub* wanted = nub(0x1111);
    RegTestNub* other = nub(0x2222);
    RegTestNub* unregistered = nub(0x1111);
    // `unregistered` has the wanted GUID but is never registered, so it gets no driver. `other` is
    // registered but its GUID differs.
    wanted->registerService();
    other->registerService();
    settle();

    auto* driver = OSDynamicCast(RegTestDriver, wanted->getClient());
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->getProvider(), wanted);
    EXPECT_EQ(other->getClient(), nullptr);
    EXPECT_EQ(unregistered->getClient(), nullptr);
    // The personality's other entries became the driver's properties.
    auto* product = OSDynamicCast(OSString, driver->getProperty("ProductName"));
    ASSERT_NE(product, nullptr);
    EXPECT_STREQ(product->getCStringNoCopy(), "Test Product");
    // 0x1111 is 4369 in decimal, the form std::to_string gives. Events run in the order init,
    // attach, probe, start.
    EXPECT_EQ(g_log.take(), (std::vector<std::string>{"init", "attach:4369", "probe:4369", "start:4369"}));
    EXPECT_TRUE(g_log.all_on_registry_thread);
}

TEST_F(RegistryTest, SuperclassProviderMatchesSubclassesAndLatePersonalitiesMatchExistingServices)
{
    RegTestNub* plain = nub(0x10);
    RegTestNub* special = nub(0x20, true);
    plain->registerService();
    special->registerService();
    settle();
    // No personality exists yet, so the registered nubs stay without clients.
    EXPECT_EQ(plain->getClient(), nullptr);

    add(personality("RegTestSpecialNub"));
    settle();
    // A personality naming the subclass does not match the plain base-class nub.
    EXPECT_EQ(plain->getClient(), nullptr);
    EXPECT_NE(OSDynamicCast(RegTestDriver, special->getClient()), nullptr);

    // A personality on the base class matches both; the one already tried is not tried again.
    g_log.take();
    add(personality("RegTestNub"));
    settle();
    EXPECT_NE(OSDynamicCast(RegTestDriver, plain->getClient()), nullptr);
    OSIterator* clients = special->getClientIterator();
    int count = 0;
    while (clients->getNextObject())
        ++count;
    clients->release();
    // `special` now has two drivers: the one from the RegTestSpecialNub personality, and a new one
    // from the base-class personality.
    EXPECT_EQ(count, 2);
}

struct RefusalCase {
    const char* name;
    const char* flag;
    std::vector<std::string> events;
};

// This gives gtest the case name instead of a byte dump of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os)
{
    *os << c.name;
}

class RegistryRefusalTest : public RegistryTest, public ::testing::WithParamInterface<RefusalCase> {
};

TEST_P(RegistryRefusalTest, RefusedDriverIsDetachedAndFreed)
{
    OSDictionary* p = personality("RegTestNub", 0x42);
    p->setObject(GetParam().flag, kOSBooleanTrue);
    add(p);
    RegTestNub* n = nub(0x42);
    n->registerService();
    settle();
    EXPECT_EQ(n->getClient(), nullptr);
    // 0x42 prints as 66. A refusal in either probe or start ends with detach and free, and a
    // refused probe never reaches start.
    EXPECT_EQ(g_log.take(), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RegistryRefusalTest,
    ::testing::Values(RefusalCase{"ProbeRefuses", "RefuseProbe", {"init", "attach:66", "probe:66", "detach:66", "free"}},
                      RefusalCase{"StartFails", "FailStart",
                                  {"init", "attach:66", "probe:66", "start:66", "detach:66", "free"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, TerminateStopsDetachesAndFreesClientsInOrder)
{
    add(personality("RegTestNub", 0x7));
    RegTestNub* n = nub(0x7);
    n->registerService();
    settle();
    ASSERT_NE(n->getClient(), nullptr);
    g_log.take();

    // The first terminate is accepted.
    EXPECT_TRUE(n->terminate());
    // Inactive and out of matching at once, before the registry thread has done anything.
    EXPECT_TRUE(n->isInactive());
    OSDictionary* match = IOService::serviceMatching("RegTestNub");
    OSDictionary* props = OSDictionary::withCapacity(1);
    props->setObject("GUID", n->getProperty("GUID"));
    match->setObject(kIOPropertyMatchKey, props);
    props->release();
    // The lookup uses the nub's own GUID and still finds nothing, because a terminated service
    // leaves matching at once.
    EXPECT_EQ(IOService::copyMatchingService(match), nullptr);
    match->release();

    settle();
    // After the message to the client, the order is willTerminate, then stop, then detach, and
    // last free of the driver.
    EXPECT_EQ(g_log.take(), (std::vector<std::string>{"message:e0000010", "willTerminate:7", "stop:7", "detach:7",
                                                      "free"}));
    EXPECT_TRUE(g_log.all_on_registry_thread);
    EXPECT_EQ(n->getClient(), nullptr);
    EXPECT_EQ(n->getProvider(), nullptr); // the nub left the root too
    EXPECT_FALSE(n->terminate());         // only once
}

TEST_F(RegistryTest, MessageClientsReachesEachClient)
{
    add(personality("RegTestNub", 0x9));
    RegTestNub* n = nub(0x9);
    n->registerService();
    settle();
    g_log.take();
    // messageClients delivers the message to the one driver and reports success.
    EXPECT_EQ(n->messageClients(kIOMessageServiceIsResumed), kIOReturnSuccess);
    EXPECT_EQ(g_log.take(), (std::vector<std::string>{"message:e0000030"}));
    // The nub itself inherits IOService::message, which answers kIOReturnUnsupported.
    EXPECT_EQ(n->message(kIOMessageServiceIsSuspended, nullptr), kIOReturnUnsupported);
}

TEST_F(RegistryTest, RootServiceIsRegisteredOnceAndHasNoWorkLoop)
{
    IOService* root = kern::Registry::root();
    EXPECT_EQ(root, IOService::getResourceService());
    EXPECT_STREQ(root->getName(), "IOResources");
    EXPECT_TRUE(root->isRegistered());
    EXPECT_EQ(root->getWorkLoop(), nullptr);
    OSDictionary* match = IOService::serviceMatching("IOResources");
    // The root is already registered, so a timeout of 0 still finds it. The returned reference is
    // dropped with OSSafeReleaseNULL.
    IOService* found = IOService::waitForMatchingService(match, 0);
    match->release();
    EXPECT_EQ(found, root);
    OSSafeReleaseNULL(found);
}

TEST_F(RegistryTest, ServicePlaneLinksReachUpAndDown)
{
    RegTestNub* controller = nub(1);
    // These nubs are made outside the fixture and are never registered, so only the links below
    // give them parents.
    RegTestNub* local = RegTestNub::make(2);
    RegTestNub* device = RegTestNub::make(3);
    ASSERT_TRUE(local->attach(controller));
    ASSERT_TRUE(device->attach(controller));
    EXPECT_EQ(device->getParentEntry(gIOServicePlane), controller);
    EXPECT_EQ(controller->getChildEntry(gIOServicePlane), local); // first child
    EXPECT_EQ(controller->getParentEntry(gIOServicePlane), kern::Registry::root());
    // The links hold the references now.
    local->release();
    device->release();
    EXPECT_EQ(guid_of(OSDynamicCast(IOService, controller->getChildEntry(gIOServicePlane))), 2u);
}

TEST_F(RegistryTest, WaitForServiceFindsALaterRegistration)
{
    kern::ManualClock clock;
    kern::ScopedClock scoped(clock);
    RegTestNub* n = nub(0x55);
    // waitForService takes ownership of the matching dictionary, which is why the lambda does not
    // release it. The limit is 25 seconds on the kernel clock.
    auto waiter = std::async(std::launch::async, [] {
        mach_timespec_t limit{25, 0};
        return IOService::waitForService(IOService::serviceMatching("RegTestNub"), &limit);
    });
    // Waiting until the waiter is blocked on the clock ensures that the registration below happens
    // after the wait has begun.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    n->registerService();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), n);
    // The manual clock only moves when it is advanced, so a reading of 0 shows the service was
    // found by the registration and not by a timeout.
    EXPECT_EQ(clock.now_ns(), 0u); // found without any time passing
}

TEST_F(RegistryTest, WaitForMatchingServiceEndsAtItsLimitOnTheKernelClock)
{
    kern::ManualClock clock;
    kern::ScopedClock scoped(clock);
    auto waiter = std::async(std::launch::async, [] {
        OSDictionary* match = IOService::serviceMatching("NoSuchLogService");
        // The limit is 1000000000 ns, that is 1 second on the kernel clock. This call does not
        // take ownership of the matching dictionary, so it is released on the next line.
        IOService* found = IOService::waitForMatchingService(match, 1000000000ULL);
        match->release();
        return found;
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(999999999ULL);
    // At 999999999 ns, one nanosecond short of the limit, the waiter must still be blocked. The
    // next advance reaches the limit, and the wait returns nullptr.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock.advance(1);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
}

// A driver whose start waits for a service that only a job queued behind it will publish.
class RegTestWaitingDriver : public IOService {
    OSDeclareDefaultStructors(RegTestWaitingDriver);

public:
    bool start(IOService* provider) override
    {
        if (!IOService::start(provider))
            return false;
        mach_timespec_t limit{25, 0};
        // This start blocks on the registry thread for up to 25 seconds. It returns true either
        // way; only the logged text shows whether the late service appeared.
        IOService* late = waitForService(serviceMatching("RegTestLateService"), &limit);
        g_log.add(late ? "found late service" : "no late service");
        return true;
    }
};
OSDefineMetaClassAndStructors(RegTestWaitingDriver, IOService)

class RegTestLateService : public IOService {
    OSDeclareDefaultStructors(RegTestLateService);

public:
    bool start(IOService* provider) override
    {
        if (!IOService::start(provider))
            return false;
        // Registering from its own start is what releases the waiting driver's start.
        registerService();
        return true;
    }
};
OSDefineMetaClassAndStructors(RegTestLateService, IOService)

TEST_F(RegistryTest, AStartWaitingForAServiceLetsLaterJobsPublishIt)
{
    auto make = [](const char* cls, const char* provider) {
        OSDictionary* p = OSDictionary::withCapacity(2);
        OSString* c = OSString::withCString(cls);
        OSString* pr = OSString::withCString(provider);
        p->setObject(kIOClassKey, c);
        p->setObject(kIOProviderClassKey, pr);
        c->release();
        pr->release();
        return p;
    };
    kern::ManualClock clock;
    kern::ScopedClock scoped(clock);
    add(make("RegTestWaitingDriver", "RegTestNub"));
    // Registering the nub makes the registry thread run RegTestWaitingDriver's start, which then
    // blocks in waitForService.
    nub(0x77)->registerService();
    ASSERT_TRUE(clock.wait_for_waiters(1)); // the start is waiting on the registry thread now
    // The late service matches on IOResources and must be matched and started while the earlier
    // start is still blocked.
    add(make("RegTestLateService", "IOResources"));
    bool quiet = kern::Registry::wait_quiet(std::chrono::seconds(5));
    EXPECT_TRUE(quiet) << "the jobs behind the waiting start did not run";
    // If the registry stalled, advancing the clock by 25000000000 ns, the full 25-second limit,
    // lets the blocked start return so the registry can go quiet. The log then shows "no late
    // service", and the check below fails.
    if (!quiet) {
        clock.advance(25000000000ULL);
        settle();
    }
    EXPECT_EQ(g_log.take(), (std::vector<std::string>{"found late service"}));
    EXPECT_TRUE(g_log.all_on_registry_thread);

    OSDictionary* match = IOService::serviceMatching("RegTestLateService");
    // copyMatchingService returns a reference, released after the synchronous terminate.
    IOService* late = IOService::copyMatchingService(match);
    match->release();
    ASSERT_NE(late, nullptr);
    late->terminate(kIOServiceSynchronous);
    late->release();
    // Only RegTestDriver personalities are removed by TearDown, so these two personalities are
    // removed here.
    kern::Registry::remove_personalities("RegTestWaitingDriver");
    kern::Registry::remove_personalities("RegTestLateService");
}
