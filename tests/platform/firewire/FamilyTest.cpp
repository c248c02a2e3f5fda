// The IOFireWireFamily services over the simulated bus, as a unit driver uses them: the registry
// shape, synchronous commands, pseudo address spaces, bus-reset messages and unplugging.

#include "FakeNode.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>
#include <IOKit/IOWorkLoop.h>
#include <IOKit/firewire/IOFWAddressSpace.h>
#include <IOKit/firewire/IOFWCommand.h>
#include <IOKit/firewire/IOFireWireController.h>
#include <IOKit/firewire/IOFireWireDevice.h>
#include <IOKit/firewire/IOFireWireLocalNode.h>
#include <IOKit/firewire/IOFireWireUnit.h>
#include <firewire/FaultyNode.h>
#include <firewire/NodeId.h>
#include <firewire/SimulatedFireWire.h>
#include <kern/Clock.h>
#include <kern/Registry.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace fwtest;

constexpr uint64_t kHostGuid = 0x00F1A50000000042;
constexpr uint64_t kGuidA = 0x000A270010060001;
constexpr uint64_t kGuidB = 0x000A270010070002;
constexpr uint64_t kOneSecond_ns = 1'000'000'000;
// Caps every wait in this file, so a broken simulation fails a test instead of hanging it.
constexpr auto kSafety = std::chrono::seconds(10);

// What the test unit drivers saw, by the GUID of their unit.
struct DriverEvent {
    enum Kind { started, suspended, resumed, read_on_resume, stopped } kind;
    std::thread::id thread;
    IOReturn result = kIOReturnSuccess;   // read_on_resume
    UInt32 generation = 0;                // read_on_resume
};

// Keeps each unit's driver events by GUID and wakes waiters on every add, so a test can block
// until a given event shows up.
class Recorder {
public:
    void add(uint64_t guid, DriverEvent event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events[guid].push_back(event);
        m_changed.notify_all();
    }
    std::vector<DriverEvent> events(uint64_t guid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An unknown GUID gets an empty list; the caller receives a copy, taken under the lock.
        return m_events[guid];
    }
    std::vector<DriverEvent::Kind> kinds(uint64_t guid)
    {
        std::vector<DriverEvent::Kind> kinds;
        for (const DriverEvent& event : events(guid))
            kinds.push_back(event.kind);
        return kinds;
    }
    // Waits until `guid` has seen `count` events of `kind`.
    bool wait_for(uint64_t guid, DriverEvent::Kind kind, size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kSafety, [&] {
            size_t seen = 0;
            for (const DriverEvent& event : m_events[guid])
                seen += event.kind == kind;
            return seen >= count;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uint64_t, std::vector<DriverEvent>> m_events;
};

// Global because the registry, not the test, creates the drivers, and this is the only place they
// can report to.
Recorder gRecorder;

} // namespace

// A unit driver as the kernel driver is one: it matches IOFireWireUnit, and on "resumed" runs a
// work-loop action that reads the device synchronously.
class FwTestUnitDriver : public IOService {
    OSDeclareDefaultStructors(FwTestUnitDriver);

public:
    // Refuses any provider that is not an IOFireWireUnit; registerService makes the started driver
    // findable through serviceMatching in driver_for.
    bool start(IOService* provider) override
    {
        m_unit = OSDynamicCast(IOFireWireUnit, provider);
        if (!m_unit || !IOService::start(provider))
            return false;
        m_guid = m_unit->getUniqueID();
        // Each driver has its own work loop, released in free.
        m_workLoop = IOWorkLoop::workLoop();
        gRecorder.add(m_guid, {DriverEvent::started, std::this_thread::get_id()});
        registerService();
        return true;
    }

    void stop(IOService* provider) override
    {
        gRecorder.add(m_guid, {DriverEvent::stopped, std::this_thread::get_id()});
        IOService::stop(provider);
    }

    IOReturn message(UInt32 type, IOService* provider, void* argument) override
    {
        if (type == kIOMessageServiceIsSuspended)
            gRecorder.add(m_guid, {DriverEvent::suspended, std::this_thread::get_id()});
        if (type == kIOMessageServiceIsResumed) {
            gRecorder.add(m_guid, {DriverEvent::resumed, std::this_thread::get_id()});
            // runAction runs readAction on the driver's work loop and returns once it has
            // finished, so the resumed message is not handled until the read is done.
            m_workLoop->runAction(&FwTestUnitDriver::readAction, this);
        }
        // Each message is passed on to IOService after being recorded.
        return IOService::message(type, provider, argument);
    }

    IOFireWireUnit* unit() const { return m_unit; }

protected:
    void free() override
    {
        OSSafeReleaseNULL(m_workLoop);
        IOService::free();
    }

private:
    static IOReturn readAction(OSObject* target, void*, void*, void*, void*)
    {
        auto* self = static_cast<FwTestUnitDriver*>(target);
        UInt8 bytes[4] = {};
        IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(bytes, sizeof bytes, kIODirectionIn);
        // Reads one quadlet at the window's start, the address FakeNode knows as kFakeBase.
        IOFWReadCommand* command = self->m_unit->createReadCommand(FWAddress(0xFFFF, 0xE0000000), memory);
        command->setTimeout(1000000);
        IOReturn result = command->submit();
        UInt32 generation = 0;
        UInt16 nodeID = 0;
        // The generation is taken after the read, so the test can check the read ran in the
        // generation after the reset.
        self->m_unit->getNodeIDGeneration(generation, nodeID);
        command->release();
        memory->release();
        gRecorder.add(self->m_guid, {DriverEvent::read_on_resume, std::this_thread::get_id(), result, generation});
        return result;
    }

    IOFireWireUnit* m_unit = nullptr;
    IOWorkLoop* m_workLoop = nullptr;
    uint64_t m_guid = 0;
};

OSDefineMetaClassAndStructors(FwTestUnitDriver, IOService)

namespace {

class FamilyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recorder is global, so it is emptied before each test.
        gRecorder.clear();
        OSDictionary* personality = OSDictionary::withCapacity(2);
        OSString* ioClass = OSString::withCString("FwTestUnitDriver");
        OSString* providerClass = OSString::withCString("IOFireWireUnit");
        personality->setObject(kIOClassKey, ioClass);
        personality->setObject(kIOProviderClassKey, providerClass);
        // The personality is registered before the simulated FireWire exists, so the first unit it
        // publishes is matched to FwTestUnitDriver.
        kern::Registry::add_personality(personality);
        ioClass->release();
        providerClass->release();
        personality->release();
        firewire = std::make_unique<fw::SimulatedFireWire>(kHostGuid);
    }

    void TearDown() override
    {
        // The simulated FireWire goes first, while the personality is still registered; waiting
        // for the registry to fall quiet keeps this test's matching out of the next one.
        firewire.reset();
        kern::Registry::remove_personalities("FwTestUnitDriver");
        ASSERT_TRUE(kern::Registry::wait_quiet());
    }

    // Plugs `device` and waits until its unit driver has started.
    FwTestUnitDriver* plug_and_match(std::shared_ptr<fw::NodeDevice> device)
    {
        // The GUID is read before the device is moved into plug.
        uint64_t guid = device->info().guid;
        EXPECT_TRUE(firewire->plug(std::move(device)));
        firewire->wait_idle();
        // Waits for the driver's start, then for the registry to settle, before looking the driver
        // up.
        EXPECT_TRUE(gRecorder.wait_for(guid, DriverEvent::started));
        EXPECT_TRUE(kern::Registry::wait_quiet());
        return driver_for(guid);
    }

    FwTestUnitDriver* driver_for(uint64_t guid)
    {
        OSDictionary* matching = IOService::serviceMatching("FwTestUnitDriver");
        OSIterator* drivers = IOService::getMatchingServices(matching);
        matching->release();
        FwTestUnitDriver* found = nullptr;
        // A null iterator ends the loop at once; if several drivers match the GUID, the last one
        // found is returned, and none gives nullptr.
        while (OSObject* object = drivers ? drivers->getNextObject() : nullptr) {
            auto* driver = OSDynamicCast(FwTestUnitDriver, object);
            if (driver && driver->unit()->getUniqueID() == guid)
                found = driver;
        }
        if (drivers)
            drivers->release();
        return found;
    }

    std::thread::id bus_thread()
    {
        std::thread::id id;
        // run_sync returns after the lambda has run on the bus's loop thread, giving that thread's
        // id.
        firewire->bus().loop().run_sync([&] { id = std::this_thread::get_id(); });
        return id;
    }

    std::unique_ptr<fw::SimulatedFireWire> firewire;
};

uint64_t number_property(IORegistryEntry* entry, const char* key)
{
    OSNumber* number = OSDynamicCast(OSNumber, entry ? entry->getProperty(key) : nullptr);
    // A missing or non-number property gives ~0ull, which no checked value equals.
    return number ? number->unsigned64BitValue() : ~0ull;
}

std::string string_property(IORegistryEntry* entry, const char* key)
{
    OSString* text = OSDynamicCast(OSString, entry->getProperty(key));
    // A missing or non-string property gives an empty string.
    return text ? text->getCStringNoCopy() : "";
}

// Synchronous helpers, as the driver writes them: quadlets swapped to and from bus order.
IOReturn read_quadlets(IOFireWireNub* nub, UInt32 addressLo, UInt32* host, size_t count)
{
    // The buffer starts zeroed; the quadlets are converted whatever submit returned, so a failed
    // read leaves zeros in host.
    std::vector<UInt8> bytes(count * 4);
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionIn);
    IOFWReadCommand* command = nub->createReadCommand(FWAddress(0xFFFF, addressLo), memory);
    IOReturn result = command->submit();
    command->release();
    memory->release();
    for (size_t i = 0; i < count; ++i)
        host[i] = load_be32(&bytes[4 * i]);
    return result;
}

// Taken by value so the bytes the descriptor points at stay alive until the command is released.
IOReturn write_bytes(IOFireWireNub* nub, UInt32 addressLo, std::vector<UInt8> bytes)
{
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(bytes.data(), bytes.size(), kIODirectionOut);
    IOFWWriteCommand* command = nub->createWriteCommand(FWAddress(0xFFFF, addressLo), memory);
    IOReturn result = command->submit();
    command->release();
    memory->release();
    return result;
}

TEST_F(FamilyTest, RegistryHasTheShapeUnitDriversWalk)
{
    FwTestUnitDriver* driver = plug_and_match(std::make_shared<FakeNode>(kGuidA, "Zelk-i Mixer"));
    ASSERT_NE(driver, nullptr);

    // driver -> unit -> device -> controller, then the controller's first child: the local node.
    IORegistryEntry* unit = driver->getParentEntry(gIOServicePlane);
    IORegistryEntry* device = unit ? unit->getParentEntry(gIOServicePlane) : nullptr;
    IORegistryEntry* controller = device ? device->getParentEntry(gIOServicePlane) : nullptr;
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(OSDynamicCast(IOFireWireUnit, unit), nullptr);
    EXPECT_NE(OSDynamicCast(IOFireWireDevice, device), nullptr);
    EXPECT_EQ(controller, firewire->controller());
    // getChildEntry gives the controller's first child, which is expected to be the local node.
    IORegistryEntry* local = controller->getChildEntry(gIOServicePlane);
    EXPECT_NE(OSDynamicCast(IOFireWireLocalNode, local), nullptr);
    EXPECT_EQ(number_property(local, "GUID"), kHostGuid);

    auto* number = OSDynamicCast(OSNumber, unit->getProperty("GUID"));
    ASSERT_NE(number, nullptr);
    // The unit's GUID must be a 64-bit OSNumber, not a narrower one.
    EXPECT_EQ(number->numberOfBits(), 64u);
    EXPECT_EQ(number->unsigned64BitValue(), kGuidA);
    EXPECT_EQ(number_property(device, "GUID"), kGuidA);
    EXPECT_EQ(number_property(unit, "Vendor_ID"), 0x000A27u);
    EXPECT_EQ(number_property(unit, "Unit_Spec_ID"), 0x00A02Du);
    EXPECT_EQ(number_property(unit, "Unit_SW_Version"), 0x010001u);
    // The product name is the model string given to FakeNode.
    EXPECT_EQ(string_property(unit, "Product_Name"), "Zelk-i Mixer");

    std::vector<fw::SimulatedNode> nodes = firewire->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].guid, kGuidA);
    EXPECT_EQ(nodes[0].product_name, "Zelk-i Mixer");
}

TEST_F(FamilyTest, NodeIdsAndGenerationAsTheDriverReadsThem)
{
    FwTestUnitDriver* driver = plug_and_match(std::make_shared<FakeNode>(kGuidA));
    ASSERT_NE(driver, nullptr);
    UInt32 generation = 0;
    UInt16 nodeID = 0;
    UInt16 localNodeID = 0;
    EXPECT_EQ(driver->unit()->getNodeIDGeneration(generation, nodeID, localNodeID), kIOReturnSuccess);
    fw::Topology topology = firewire->bus().topology();
    EXPECT_EQ(generation, topology.generation);
    EXPECT_EQ(nodeID, topology.find(kGuidA)->node_id);
    EXPECT_EQ(localNodeID, topology.local_node_id);
    // The upper ten bits are all set, as in each node id the bus hands out here (0xFFC0, 0xFFC1,
    // and so on).
    EXPECT_EQ(nodeID & 0xFFC0, 0xFFC0);
    EXPECT_EQ(driver->unit()->getUniqueID(), kGuidA);
    EXPECT_EQ(driver->unit()->getBus(), firewire->controller());
    EXPECT_EQ(driver->unit()->FWSpeed(), kFWSpeed400MBit);
}

TEST_F(FamilyTest, CommandsRoundTripInBusByteOrder)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    FwTestUnitDriver* driver = plug_and_match(node);
    ASSERT_NE(driver, nullptr);
    IOFireWireUnit* unit = driver->unit();

    // 0xE0000010 is kFakeBase + 16, so the eight bytes land in quadlets 4 and 5.
    ASSERT_EQ(write_bytes(unit, 0xE0000010, {0x01, 0x02, 0x03, 0x04, 0xF0, 0xE0, 0xD0, 0xC0}), kIOReturnSuccess);
    EXPECT_EQ(node->quadlet(4), 0x01020304u);
    EXPECT_EQ(node->quadlet(5), 0xF0E0D0C0u);
    UInt32 back[2] = {};
    ASSERT_EQ(read_quadlets(unit, 0xE0000010, back, 2), kIOReturnSuccess);
    EXPECT_EQ(back[0], 0x01020304u);
    EXPECT_EQ(back[1], 0xF0E0D0C0u);

    // Compare-and-swap on the owner-like register at offset 0: the values travel in bus order.
    node->set_quadlet(0, 0xFFFF0000);
    node->set_quadlet(1, 0x00000000);
    // be(x) gives a UInt32 whose bytes in memory are x big-endian, the form compare-and-swap
    // values take on the bus.
    auto be = [](UInt32 host) {
        UInt32 bus = 0;
        store_be32(reinterpret_cast<uint8_t*>(&bus), host);
        return bus;
    };
    const UInt32 none[2] = {be(0xFFFF0000), be(0)};
    const UInt32 mine[2] = {be(0xFFC10001), be(0x00000004)};
    const UInt32 theirs[2] = {be(0xFFC20001), be(0x00000008)};

    // The compare value equals the register as set above, so the claim takes the lock and the old
    // value comes back as none.
    IOFWCompareAndSwapCommand* claim = unit->createCompareAndSwapCommand(FWAddress(0xFFFF, 0xE0000000), none, mine, 2);
    ASSERT_EQ(claim->submit(), kIOReturnSuccess);
    UInt32 old[2] = {};
    EXPECT_TRUE(claim->locked(old));
    EXPECT_EQ(old[0], none[0]);
    EXPECT_EQ(old[1], none[1]);
    // The register now holds mine: 0xFFC10001 high, 0x00000004 low.
    EXPECT_EQ(node->lock_register(), 0xFFC1000100000004u);
    claim->release();

    // Somebody else's claim completes, but does not lock: the old value says who owns it.
    IOFWCompareAndSwapCommand* other = unit->createCompareAndSwapCommand(FWAddress(0xFFFF, 0xE0000000), none, theirs, 2);
    ASSERT_EQ(other->submit(), kIOReturnSuccess);
    EXPECT_FALSE(other->locked(old));
    EXPECT_EQ(old[0], mine[0]);
    EXPECT_EQ(old[1], mine[1]);
    EXPECT_EQ(node->lock_register(), 0xFFC1000100000004u);
    other->release();

    // FakeNode has only a 64-bit compare-and-swap: one quadlet is created but refused on submit,
    // and three quadlets are refused at creation.
    IOFWCompareAndSwapCommand* narrow = unit->createCompareAndSwapCommand(FWAddress(0xFFFF, 0xE0000000), none, mine, 1);
    EXPECT_EQ(narrow->submit(), kIOReturnUnsupported);
    narrow->release();
    EXPECT_EQ(unit->createCompareAndSwapCommand(FWAddress(0xFFFF, 0xE0000000), none, mine, 3), nullptr);
}

struct CompletionLog {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    IOReturn status = kIOReturnError;
    std::thread::id thread;
    IOFWCommand* command = nullptr;

    // The refcon is the CompletionLog; the call records status, thread and command and wakes the
    // waiting test.
    static void completion(void* refcon, IOReturn status, IOFireWireNub*, IOFWCommand* command)
    {
        auto* log = static_cast<CompletionLog*>(refcon);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->done = true;
        log->status = status;
        log->thread = std::this_thread::get_id();
        log->command = command;
        log->changed.notify_all();
    }
};

TEST_F(FamilyTest, CommandWithACompletionReturnsAtOnceAndCompletesOnTheBusThread)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    node->set_quadlet(3, 0x11223344);
    FwTestUnitDriver* driver = plug_and_match(node);
    ASSERT_NE(driver, nullptr);

    CompletionLog log;
    UInt8 bytes[4] = {};
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(bytes, sizeof bytes, kIODirectionIn);
    IOFWReadCommand* command =
        driver->unit()->createReadCommand(FWAddress(0xFFFF, 0xE000000C), memory, CompletionLog::completion, &log);
    // With a completion given, submit returns at once and the result arrives through the callback.
    ASSERT_EQ(command->submit(), kIOReturnSuccess);
    {
        std::unique_lock<std::mutex> lock(log.mutex);
        ASSERT_TRUE(log.changed.wait_for(lock, kSafety, [&] { return log.done; }));
    }
    EXPECT_EQ(log.status, kIOReturnSuccess);
    EXPECT_EQ(log.command, command);
    // The completion ran on the bus thread, not on the test thread.
    EXPECT_EQ(log.thread, bus_thread());
    EXPECT_EQ(command->getStatus(), kIOReturnSuccess);
    EXPECT_EQ(load_be32(bytes), 0x11223344u);
    EXPECT_EQ(command->getBytesTransferred(), 4u);
    command->release();
    memory->release();
}

TEST_F(FamilyTest, ResponseCodesBecomeFamilyErrors)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    auto faulty = std::make_shared<fw::FaultyNode>(node);
    FwTestUnitDriver* driver = plug_and_match(faulty);
    ASSERT_NE(driver, nullptr);

    struct Case {
        fw::RCode rcode;
        IOReturn expected;
    } cases[] = {
        {fw::RCode::data_error, kIOFireWireResponseBase + kFWResponseDataError},
        {fw::RCode::address_error, kIOFireWireResponseBase + kFWResponseAddressError},
        {fw::RCode::conflict_error, kIOFireWireResponseBase + kFWResponseConflictError},
    };
    // fail_count 1 makes only the next request fail with the chosen rcode, which the family
    // reports as kIOFireWireResponseBase plus the matching response code.
    for (const Case& c : cases) {
        fw::FaultKnobs knobs;
        knobs.fail_count = 1;
        knobs.fail_rcode = c.rcode;
        faulty->set_knobs(knobs);
        UInt32 value = 0;
        EXPECT_EQ(read_quadlets(driver->unit(), 0xE0000000, &value, 1), c.expected);
    }
    UInt32 value = 0;
    // The failure count is used up, so the next read succeeds.
    EXPECT_EQ(read_quadlets(driver->unit(), 0xE0000000, &value, 1), kIOReturnSuccess);
}

TEST_F(FamilyTest, StaleGenerationFailsAndFollowingTheNodeDoesNot)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    FwTestUnitDriver* driver = plug_and_match(node);
    ASSERT_NE(driver, nullptr);
    IOFireWireUnit* unit = driver->unit();

    UInt8 bytes[4] = {};
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(bytes, sizeof bytes, kIODirectionIn);
    // The last argument true makes the command fail once a reset has passed since its creation;
    // false lets it take the node's current generation.
    IOFWReadCommand* pinned = unit->createReadCommand(FWAddress(0xFFFF, 0xE0000000), memory, nullptr, nullptr, true);
    IOFWReadCommand* following = unit->createReadCommand(FWAddress(0xFFFF, 0xE0000000), memory, nullptr, nullptr, false);

    firewire->bus_reset();
    // Waits for the reset to finish before either command is submitted.
    firewire->wait_idle();
    EXPECT_EQ(pinned->submit(), kIOFireWireBusReset);
    EXPECT_EQ(following->submit(), kIOReturnSuccess);

    pinned->release();
    following->release();
    memory->release();
}

// The tests below run the kernel clock by hand: a time limit passes only when the test says so.
class FamilyManualClockTest : public FamilyTest {
protected:
    void SetUp() override
    {
        // The clock is installed before the base SetUp and removed after the base TearDown, so the
        // simulated FireWire lives entirely under the manual clock.
        scoped = std::make_unique<kern::ScopedClock>(clock);
        FamilyTest::SetUp();
    }
    void TearDown() override
    {
        FamilyTest::TearDown();
        scoped.reset();
    }

    // Runs a synchronous read of one quadlet on another thread (as the work loop would).
    std::future<IOReturn> read_in_background(IOFireWireNub* nub)
    {
        // The synchronous read blocks its thread, so it runs on its own thread while the test
        // moves the clock.
        return std::async(std::launch::async, [nub] {
            UInt32 value = 0;
            return read_quadlets(nub, 0xE0000000, &value, 1);
        });
    }

    kern::ManualClock clock{1'000'000};
    std::unique_ptr<kern::ScopedClock> scoped;
};

TEST_F(FamilyManualClockTest, UnansweredCommandEndsExactlyAtItsTimeLimit)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    auto faulty = std::make_shared<fw::FaultyNode>(node);
    FwTestUnitDriver* driver = plug_and_match(faulty);
    ASSERT_NE(driver, nullptr);
    fw::FaultKnobs knobs;
    // The next request is dropped, so only the time limit can end the read.
    knobs.lost_request_count = 1;
    faulty->set_knobs(knobs);

    std::future<IOReturn> result = read_in_background(driver->unit());
    // The caller and the bus's time-out both wait on the clock.
    ASSERT_TRUE(clock.wait_for_waiters(2));
    // The test expects the command's limit to be one second from submission; one nanosecond short
    // of it, the read must still be waiting.
    clock.advance(kOneSecond_ns - 1);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "ended before its time limit";
    // The last nanosecond reaches the limit and the read ends with kIOReturnTimeout.
    clock.advance(1);
    ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(result.get(), kIOReturnTimeout);
}

TEST_F(FamilyManualClockTest, UnplugWhileAnAnswerIsPendingEndsAtTheTimeLimit)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    auto faulty = std::make_shared<fw::FaultyNode>(node);
    FwTestUnitDriver* driver = plug_and_match(faulty);
    ASSERT_NE(driver, nullptr);
    fw::FaultKnobs knobs;
    knobs.delay_count = 1;
    // The next answer is held back half a second, inside the one-second limit.
    knobs.delay_ns = kOneSecond_ns / 2;
    faulty->set_knobs(knobs);

    IOFireWireUnit* unit = driver->unit();
    // Retained so the pointer stays valid for the command and for the release at the end after the
    // unplug.
    unit->retain();   // the driver and the unit go with the unplug; the command still holds it
    std::future<IOReturn> result = read_in_background(unit);
    ASSERT_TRUE(clock.wait_for_waiters(2));   // the caller, and the bus (delayed answer, time-out)
    ASSERT_EQ(firewire->unplug(kGuidA), faulty);
    // Past the moment the delayed answer would have come: a detached device answers nothing.
    clock.advance(kOneSecond_ns * 6 / 10);
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // 0.6 s plus 0.4 s reaches the one-second limit.
    clock.advance(kOneSecond_ns * 4 / 10);
    ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(result.get(), kIOReturnTimeout);
    unit->release();
}

// The address-space writer of the driver: records each write and the thread it ran on.
struct WriteLog {
    std::mutex mutex;
    std::condition_variable changed;
    struct Entry {
        UInt16 nodeID;
        FWAddress address;
        UInt32 length;
        UInt32 value;
        std::thread::id thread;
    };
    std::vector<Entry> entries;

    static UInt32 writer(void* refcon, UInt16 nodeID, IOFWSpeed&, FWAddress address, UInt32 len, const void* buf,
                         IOFWRequestRefCon)
    {
        auto* log = static_cast<WriteLog*>(refcon);
        std::lock_guard<std::mutex> lock(log->mutex);
        // Writes shorter than a quadlet are recorded with value 0.
        UInt32 value = len >= 4 ? load_be32(static_cast<const UInt8*>(buf)) : 0;
        log->entries.push_back({nodeID, address, len, value, std::this_thread::get_id()});
        log->changed.notify_all();
        return kFWResponseComplete;
    }
    static UInt32 reader(void*, UInt16, IOFWSpeed&, FWAddress, UInt32, IOMemoryDescriptor**, IOByteCount*,
                         IOFWRequestRefCon)
    {
        return kFWResponseDataError;
    }
    bool wait_for(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kSafety, [&] { return entries.size() >= count; });
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.size();
    }
};

TEST_F(FamilyManualClockTest, DeviceWritesReachTheHandlerWhileACommandIsBlocked)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    auto faulty = std::make_shared<fw::FaultyNode>(node);
    FwTestUnitDriver* driver = plug_and_match(faulty);
    ASSERT_NE(driver, nullptr);
    IOFireWireUnit* unit = driver->unit();

    WriteLog log;
    FWAddress first;
    // first receives the address handed out for the new space; writes reach the handler only after
    // activate.
    IOFWPseudoAddressSpace* space = unit->createPseudoAddressSpace(&first, 4, WriteLog::reader, WriteLog::writer, &log);
    ASSERT_NE(space, nullptr);
    ASSERT_EQ(space->activate(), kIOReturnSuccess);
    UInt16 localNodeID = firewire->controller()->getLocalNodeID();
    // The space's address belongs to the host's node.
    EXPECT_EQ(first.nodeID, localNodeID);

    // Each creation hands out a new address, never one handed out before.
    FWAddress second;
    IOFWPseudoAddressSpace* other = unit->createPseudoAddressSpace(&second, 4, WriteLog::reader, WriteLog::writer, &log);
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(second.addressHi == first.addressHi && second.addressLo == first.addressLo);
    // The second space is released without being activated; it served only to check that its
    // address differs.
    other->release();

    // The work loop is blocked in a command nobody answers...
    fw::FaultKnobs knobs;
    knobs.lost_request_count = 1;
    faulty->set_knobs(knobs);
    std::future<IOReturn> blocked = read_in_background(unit);
    // Two waiters on the clock: the blocked caller and the bus's time-out.
    ASSERT_TRUE(clock.wait_for_waiters(2));

    // ...and the device's notification still arrives, on the bus thread, from its node id.
    fw::Offset48 target = fw::make_offset(first.addressHi, first.addressLo);
    UInt16 deviceNodeID = firewire->bus().topology().find(kGuidA)->node_id;
    // Posted to the bus thread, where send_quadlet runs; the write targets the first space from
    // the device's node.
    firewire->bus().loop().post([&] { node->send_quadlet(localNodeID, target, 0x00000020); });
    ASSERT_TRUE(log.wait_for(1));
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        EXPECT_EQ(log.entries[0].nodeID, deviceNodeID);
        EXPECT_EQ(log.entries[0].value, 0x20u);
        EXPECT_EQ(log.entries[0].length, 4u);
        EXPECT_EQ(log.entries[0].address.addressLo, first.addressLo);
        EXPECT_EQ(log.entries[0].thread, bus_thread());
    }
    // The write was handled while the read stayed blocked.
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // A full second reaches the limit of the blocked read.
    clock.advance(kOneSecond_ns);
    EXPECT_EQ(blocked.get(), kIOReturnTimeout);

    // Deactivated: writes there are refused and the handler is not called again.
    space->deactivate();
    // The empty run_sync afterwards lets any delivery of this write run before the count is
    // checked, so a size of 1 means it was refused.
    firewire->bus().loop().run_sync([&] { node->send_quadlet(localNodeID, target, 0x10); });
    firewire->bus().loop().run_sync([] {});
    EXPECT_EQ(log.size(), 1u);
    space->release();
}

TEST_F(FamilyTest, BusResetSuspendsThenResumesUnitsOffTheBusThread)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    FwTestUnitDriver* driver = plug_and_match(node);
    ASSERT_NE(driver, nullptr);
    uint32_t before = firewire->bus().generation();

    firewire->bus_reset();
    // The read in the resumed handler is the driver's last event after a reset; waiting for it
    // means the whole sequence is recorded.
    ASSERT_TRUE(gRecorder.wait_for(kGuidA, DriverEvent::read_on_resume));
    firewire->wait_idle();

    EXPECT_EQ(firewire->bus().generation(), before + 1);
    std::vector<DriverEvent> events = gRecorder.events(kGuidA);
    // Exactly four events: the reset suspends and resumes the unit and never stops or restarts it.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, DriverEvent::started);
    EXPECT_EQ(events[1].kind, DriverEvent::suspended);
    EXPECT_EQ(events[2].kind, DriverEvent::resumed);
    EXPECT_EQ(events[3].kind, DriverEvent::read_on_resume);
    // The resumed handler's synchronous read went through, in the new generation.
    EXPECT_EQ(events[3].result, kIOReturnSuccess);
    EXPECT_EQ(events[3].generation, before + 1);
    std::thread::id bus = bus_thread();
    // Both messages arrive off the bus thread, and on the same thread as each other.
    EXPECT_NE(events[1].thread, bus);
    EXPECT_NE(events[2].thread, bus);
    EXPECT_EQ(events[1].thread, events[2].thread);
}

TEST_F(FamilyTest, PluggingASecondDeviceResumesTheFirstAndMovesTheHost)
{
    FwTestUnitDriver* first = plug_and_match(std::make_shared<FakeNode>(kGuidA));
    ASSERT_NE(first, nullptr);
    UInt16 localBefore = firewire->controller()->getLocalNodeID();
    FwTestUnitDriver* second = plug_and_match(std::make_shared<FakeNode>(kGuidB));
    ASSERT_NE(second, nullptr);
    // Plugging B is a bus reset for A as well, so A goes through suspend, resume and its read.
    ASSERT_TRUE(gRecorder.wait_for(kGuidA, DriverEvent::read_on_resume));

    EXPECT_EQ(gRecorder.kinds(kGuidA), (std::vector<DriverEvent::Kind>{DriverEvent::started, DriverEvent::suspended,
                                                                        DriverEvent::resumed,
                                                                        DriverEvent::read_on_resume}));
    // The new unit is started, not resumed.
    EXPECT_EQ(gRecorder.kinds(kGuidB), (std::vector<DriverEvent::Kind>{DriverEvent::started}));
    // The host's node id follows the devices, so a second device moves it.
    EXPECT_NE(firewire->controller()->getLocalNodeID(), localBefore);
}

TEST_F(FamilyTest, UnplugTerminatesTheUnitAndDeviceServices)
{
    FwTestUnitDriver* stays = plug_and_match(std::make_shared<FakeNode>(kGuidA));
    FwTestUnitDriver* goes = plug_and_match(std::make_shared<FakeNode>(kGuidB));
    ASSERT_NE(stays, nullptr);
    ASSERT_NE(goes, nullptr);
    IOFireWireUnit* unit = goes->unit();
    IORegistryEntry* device = unit->getParentEntry(gIOServicePlane);
    // Both are retained so they can still be inspected after the unplug terminates them.
    unit->retain();
    device->retain();

    ASSERT_NE(firewire->unplug(kGuidB), nullptr);
    firewire->wait_idle();
    ASSERT_TRUE(gRecorder.wait_for(kGuidB, DriverEvent::stopped));
    ASSERT_TRUE(kern::Registry::wait_quiet());

    EXPECT_TRUE(unit->isInactive());
    EXPECT_TRUE(static_cast<IOService*>(device)->isInactive());
    EXPECT_EQ(device->getParentEntry(gIOServicePlane), nullptr);
    EXPECT_EQ(driver_for(kGuidB), nullptr);
    // A command to the node that left fails at once as stale; it does not wait for a time limit.
    UInt32 value = 0;
    // The node has left, so the read ends at once with kIOFireWireBusReset rather than waiting for
    // a time limit.
    EXPECT_EQ(read_quadlets(unit, 0xE0000000, &value, 1), kIOFireWireBusReset);
    // The one left was suspended and resumed, not stopped.
    ASSERT_TRUE(gRecorder.wait_for(kGuidA, DriverEvent::read_on_resume, 2));
    EXPECT_EQ(gRecorder.kinds(kGuidB).back(), DriverEvent::stopped);
    std::vector<fw::SimulatedNode> nodes = firewire->nodes();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].guid, kGuidA);

    unit->release();
    device->release();
}

} // namespace
