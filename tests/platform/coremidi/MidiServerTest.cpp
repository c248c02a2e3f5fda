/*
 * Exercises coremidi::MidiServer through the CoreMIDI client and driver calls, with FakeDriver
 * objects standing in as loaded drivers. Each test creates a server, and only one may exist in the
 * process; without one, the global calls fail. The test then adds fake drivers under a factory
 * identity. start() runs FindDevices and Start on a driver thread, and stop() calls Stop and drops
 * the server's driver references. The fixture gives each test a temporary folder for a setup file.
 * It also holds one extra reference on every fake it adds, so records stay readable after stop,
 * and release_held() gives those references up. Object refs are plain integers, so tests compare
 * them directly.
 */
#include "FakeDriver.h"

#include <CoreAudio/HostTime.h>
#include <CoreMIDI/CoreMIDI.h>
#include <CoreMIDI/MIDIDriver.h>
#include <cf/ManualClock.h>
#include <coremidi/MidiServer.h>
#include <coremidi/SetupFile.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using coremidi::MidiServer;

// 3F0C55A2-8C1D-4E57-9A61-0B7E2C9D4F10 and another: the identities of two fake drivers.
CFUUIDRef factory_a()
{
    // The two identities differ only in their last byte. Constant UUIDs come back as the same
    // object on every call and are never released.
    return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x3F, 0x0C, 0x55, 0xA2, 0x8C, 0x1D, 0x4E, 0x57, 0x9A, 0x61, 0x0B,
        0x7E, 0x2C, 0x9D, 0x4F, 0x10);
}

CFUUIDRef factory_b()
{
    return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x3F, 0x0C, 0x55, 0xA2, 0x8C, 0x1D, 0x4E, 0x57, 0x9A, 0x61, 0x0B,
        0x7E, 0x2C, 0x9D, 0x4F, 0x11);
}

std::string text(CFStringRef string)
{
    char buffer[256];
    // A failed conversion is recorded as a test failure rather than ending the test.
    EXPECT_TRUE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8));
    return buffer;
}

std::string string_property(MIDIObjectRef object, CFStringRef key)
{
    CFStringRef value = nullptr;
    if (MIDIObjectGetStringProperty(object, key, &value) != noErr)
        return "<none>";
    std::string result = text(value);
    CFRelease(value);
    return result;
}

// A device of `driver` with one entity of one source and one destination, in the setup.
MIDIDeviceRef make_device(MIDIDriverRef driver, const char* name)
{
    MIDIDeviceRef device = 0;
    // The device gets an empty name that is replaced just below. The entity is non-embedded, with
    // one source and one destination. MIDISetupAddDevice puts the device in the setup, so it
    // counts in MIDIGetNumberOfDevices and in its driver's device list.
    EXPECT_EQ(MIDIDeviceCreate(driver, CFSTR(""), CFSTR("Maker"), CFSTR("Model"), &device), noErr);
    CFStringRef device_name = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
    EXPECT_EQ(MIDIObjectSetStringProperty(device, kMIDIPropertyName, device_name), noErr);
    CFRelease(device_name);
    MIDIEntityRef entity = 0;
    EXPECT_EQ(MIDIDeviceAddEntity(device, CFSTR("Port 1"), false, 1, 1, &entity), noErr);
    EXPECT_EQ(MIDISetupAddDevice(device), noErr);
    return device;
}

MIDIEndpointRef source_of(MIDIDeviceRef device)
{
    // Index 0 on both levels matches the single entity, source and destination that make_device
    // builds.
    return MIDIEntityGetSource(MIDIDeviceGetEntity(device, 0), 0);
}

MIDIEndpointRef destination_of(MIDIDeviceRef device)
{
    return MIDIEntityGetDestination(MIDIDeviceGetEntity(device, 0), 0);
}

class MidiServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/coremidi-server-XXXXXX";
        // mkdtemp rewrites the X's in place, so pattern holds the real folder name afterwards. The
        // setup file inside it does not exist until a server writes it.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_setup_path = m_folder + "/setup.txt";
    }
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

    std::unique_ptr<MidiServer> make_server(const std::string& path)
    {
        std::string error;
        auto server = MidiServer::create({ path }, &error);
        EXPECT_TRUE(server) << error;
        return server;
    }

    // A fake driver added to `server`; the test keeps one reference of its own, so the driver
    // outlives the server's release, and gives it up in TearDown-free style with release().
    FakeDriver* add_fake(MidiServer& server, CFUUIDRef identity)
    {
        // create() returns one reference, which add_driver passes to the server. The AddRef gives
        // the test a second one, so after stop() the count is 1 and the records can still be read.
        // release_held() then brings it to 0, which deletes the object.
        FakeDriver* driver = FakeDriver::create();
        (*driver->ref())->AddRef(driver->ref());
        std::string error;
        EXPECT_TRUE(server.add_driver(driver->ref(), identity, &error)) << error;
        m_held.push_back(driver);
        return driver;
    }

    void release_held()
    {
        for (FakeDriver* driver : m_held)
            (*driver->ref())->Release(driver->ref());
        m_held.clear();
    }

    // Running release_held in the destructor also frees drivers when an ASSERT ends the test body
    // early.
    ~MidiServerTest() override { release_held(); }

    std::string m_folder;
    std::string m_setup_path;
    std::vector<FakeDriver*> m_held;
};

TEST_F(MidiServerTest, WithoutAServerTheCallsFail)
{
    // Preset to a nonzero value to show that a failing create zeroes its output.
    MIDIDeviceRef device = 99;
    EXPECT_EQ(MIDIDeviceCreate(nullptr, CFSTR("x"), CFSTR("y"), CFSTR("z"), &device), kMIDINoCurrentSetup);
    EXPECT_EQ(device, 0u);
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
    EXPECT_EQ(MIDIGetDriverIORunLoop(), nullptr);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(1, kMIDIPropertyOffline, 1), kMIDINoCurrentSetup);
}

TEST_F(MidiServerTest, OneServerAtATime)
{
    auto server = make_server("");
    std::string error;
    // The refused create leaves the first server current.
    EXPECT_FALSE(MidiServer::create({ "" }, &error));
    EXPECT_EQ(error, "another MIDI server runs in this process");
    EXPECT_EQ(MidiServer::current(), server.get());
}

TEST_F(MidiServerTest, ObjectGraphAndProperties)
{
    auto server = make_server("");
    MIDIDeviceRef device = 0;
    ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), CFSTR("TARV Technologies Inc."), CFSTR("Zelk FireWire"),
                  &device), noErr);
    // Creating a device does not put it in the setup; only MIDISetupAddDevice does.
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u) << "not in the setup before MIDISetupAddDevice";
    ASSERT_EQ(MIDISetupAddDevice(device), noErr);
    // Adding the same device twice is accepted, but it is counted once.
    ASSERT_EQ(MIDISetupAddDevice(device), noErr);
    EXPECT_EQ(MIDIGetNumberOfDevices(), 1u);
    EXPECT_EQ(MIDIGetDevice(0), device);
    EXPECT_EQ(string_property(device, kMIDIPropertyName), "Zelk FireWire");
    EXPECT_EQ(string_property(device, kMIDIPropertyManufacturer), "TARV Technologies Inc.");
    EXPECT_EQ(string_property(device, kMIDIPropertyModel), "Zelk FireWire");

    MIDIEntityRef first = 0, second = 0;
    ASSERT_EQ(MIDIDeviceAddEntity(device, CFSTR("Zelk FireWire Port 1"), false, 1, 1, &first), noErr);
    // The second entity has one source and two destinations. Indexes past the end give ref 0
    // rather than an error, as the next lines check.
    ASSERT_EQ(MIDIDeviceAddEntity(device, CFSTR("Zelk FireWire Port 2"), false, 1, 2, &second), noErr);
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(device), 2u);
    EXPECT_EQ(MIDIDeviceGetEntity(device, 1), second);
    EXPECT_EQ(MIDIDeviceGetEntity(device, 2), 0u);
    EXPECT_EQ(MIDIEntityGetNumberOfDestinations(second), 2u);
    EXPECT_EQ(MIDIEntityGetSource(first, 1), 0u);
    MIDIEndpointRef source = MIDIEntityGetSource(second, 0);
    MIDIEndpointRef destination = MIDIEntityGetDestination(second, 0);
    MIDIEntityRef parent = 0;
    MIDIDeviceRef owner = 0;
    EXPECT_EQ(MIDIEndpointGetEntity(destination, &parent), noErr);
    EXPECT_EQ(parent, second);
    EXPECT_EQ(MIDIEndpointGetEntity(source, &parent), noErr);
    EXPECT_EQ(parent, second);
    // An entity is not an endpoint, so asking for its entity fails.
    EXPECT_EQ(MIDIEndpointGetEntity(second, &parent), kMIDIObjectNotFound);
    EXPECT_EQ(MIDIEntityGetDevice(second, &owner), noErr);
    EXPECT_EQ(owner, device);
    EXPECT_EQ(string_property(second, kMIDIPropertyName), "Zelk FireWire Port 2");

    SInt32 value = -1;
    // A custom key is unknown until first set. After that the type is checked on read: an integer
    // read as a string, or the string name read as an integer, gives kMIDIWrongPropertyType.
    EXPECT_EQ(MIDIObjectGetIntegerProperty(device, CFSTR("SornVersion"), &value), kMIDIUnknownProperty);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(device, CFSTR("SornVersion"), 1), noErr);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(device, CFSTR("SornVersion"), &value), noErr);
    EXPECT_EQ(value, 1);
    CFStringRef wrong = nullptr;
    EXPECT_EQ(MIDIObjectGetStringProperty(device, CFSTR("SornVersion"), &wrong), kMIDIWrongPropertyType);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(device, kMIDIPropertyName, &value), kMIDIWrongPropertyType);
    // 12345 is a ref the setup never handed out.
    EXPECT_EQ(MIDIObjectGetIntegerProperty(12345, kMIDIPropertyOffline, &value), kMIDIObjectNotFound);

    void* ref1 = nullptr;
    void* ref2 = nullptr;
    EXPECT_EQ(MIDIEndpointSetRefCons(destination, reinterpret_cast<void*>(3), reinterpret_cast<void*>(4)), noErr);
    EXPECT_EQ(MIDIEndpointGetRefCons(destination, &ref1, &ref2), noErr);
    EXPECT_EQ(ref1, reinterpret_cast<void*>(3));
    EXPECT_EQ(ref2, reinterpret_cast<void*>(4));
    // Ref cons exist only on endpoints, so an entity is rejected.
    EXPECT_EQ(MIDIEndpointSetRefCons(second, nullptr, nullptr), kMIDIUnknownEndpoint);

    // Removing an entity ends its endpoints; removing the device ends everything.
    ASSERT_EQ(MIDIDeviceRemoveEntity(device, second), noErr);
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(device), 1u);
    EXPECT_EQ(MIDIEndpointGetRefCons(destination, &ref1, &ref2), kMIDIUnknownEndpoint);
    // Removing an entity twice fails, because the first removal ended it.
    EXPECT_EQ(MIDIDeviceRemoveEntity(device, second), kMIDIObjectNotFound);
    ASSERT_EQ(MIDISetupRemoveDevice(device), noErr);
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
    // A removed device reports zero entities rather than an error, and its entity refs are gone.
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(device), 0u);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(first, kMIDIPropertyName, &value), kMIDIObjectNotFound);
}

TEST_F(MidiServerTest, DriverDeviceListsAreSnapshotsOfTheDriversOwnDevices)
{
    auto server = make_server("");
    FakeDriver* a = add_fake(*server, factory_a());
    FakeDriver* b = add_fake(*server, factory_b());
    // drivers() lists the drivers in the order they were added.
    MIDIDriverRef ref_a = server->drivers()[0];
    MIDIDriverRef ref_b = server->drivers()[1];
    EXPECT_EQ(ref_a, a->ref());
    EXPECT_EQ(ref_b, b->ref());

    MIDIDeviceRef first = make_device(ref_a, "A1");
    make_device(ref_b, "B1");
    MIDIDeviceRef outside = 0;
    ASSERT_EQ(MIDIDeviceCreate(ref_a, CFSTR("not added"), nullptr, nullptr, &outside), noErr);

    // The list is a snapshot of the setup devices owned by ref_a at this moment. B1 belongs to the
    // other driver, outside was never added to the setup, and A2 comes later, so only A1 is in it.
    MIDIDeviceListRef list = MIDIGetDriverDeviceList(ref_a);
    MIDIDeviceRef second = make_device(ref_a, "A2");
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(list), 1u);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 0), first);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 1), 0u);
    EXPECT_EQ(MIDIDeviceListDispose(list), noErr);
    // Disposing twice fails, because the first dispose ended the list.
    EXPECT_EQ(MIDIDeviceListDispose(list), kMIDIObjectNotFound);

    list = MIDIGetDriverDeviceList(ref_a);
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(list), 2u);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 1), second);
    MIDIDeviceListDispose(list);
}

TEST_F(MidiServerTest, DriversStartOnTheDriverThreadWhoseRunLoopRuns)
{
    auto server = make_server("");
    FakeDriver* driver = add_fake(*server, factory_a());
    struct Fired {
        std::mutex mutex;
        std::condition_variable changed;
        bool fired = false;
    } fired;
    CFRunLoopRef start_loop = nullptr;
    CFRunLoopSourceRef source = nullptr;
    // What a driver's hot-plug watcher does: a source on the run loop of the thread that calls Start.
    driver->on_start = [&](MIDIDeviceListRef) {
        CFRunLoopSourceContext context {};
        context.info = &fired;
        context.perform = [](void* info) {
            auto* f = static_cast<Fired*>(info);
            std::lock_guard<std::mutex> lock(f->mutex);
            f->fired = true;
            f->changed.notify_all();
        };
        source = CFRunLoopSourceCreate(nullptr, 0, &context);
        start_loop = CFRunLoopGetCurrent();
        CFRunLoopAddSource(start_loop, source, kCFRunLoopDefaultMode);
    };
    server->start();
    ASSERT_NE(source, nullptr);
    // Start was called on a thread other than the one calling server->start().
    EXPECT_NE(driver->start_thread(), std::this_thread::get_id());
    EXPECT_NE(MIDIGetDriverIORunLoop(), nullptr);
    EXPECT_NE(MIDIGetDriverIORunLoop(), start_loop) << "input has its own thread";

    CFRunLoopSourceSignal(source);
    // Signalling marks the source but does not wake a sleeping run loop, so a WakeUp follows.
    CFRunLoopWakeUp(start_loop);
    {
        std::unique_lock<std::mutex> lock(fired.mutex);
        EXPECT_TRUE(fired.changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired.fired; }));
    }

    // Set only now so that Start is unaffected. The source is removed on the driver thread, from
    // the run loop it was added to.
    driver->on_stop = [&] {
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    };
    ASSERT_TRUE(server->stop());
    EXPECT_EQ(driver->stops(), 1);
    // Stop comes on the same driver thread as Start.
    EXPECT_EQ(driver->stop_thread(), driver->start_thread());
    EXPECT_EQ(MIDIGetDriverIORunLoop(), nullptr);
    CFRelease(source);
}

TEST_F(MidiServerTest, TheLastReleaseComesAtStop)
{
    bool deleted = false;
    auto server = make_server("");
    std::string error;
    // The test keeps no reference of its own, so the server's release at stop() is the last one
    // and the object deletes itself.
    ASSERT_TRUE(server->add_driver(FakeDriver::create(true, &deleted)->ref(), factory_a(), &error)) << error;
    server->start();
    EXPECT_FALSE(deleted);
    server->stop();
    EXPECT_TRUE(deleted);
}

TEST_F(MidiServerTest, ADriverWithoutTheVersion2InterfaceIsRefusedAndReleased)
{
    bool deleted = false;
    auto server = make_server("");
    std::string error;
    // The version-2 query fails, so the server releases the single reference it was given, which
    // deletes the driver, and it keeps nothing in drivers().
    EXPECT_FALSE(server->add_driver(FakeDriver::create(false, &deleted)->ref(), factory_a(), &error));
    // The message carries the factory identity as a UUID string.
    EXPECT_EQ(error, "the driver of factory 3F0C55A2-8C1D-4E57-9A61-0B7E2C9D4F10 lacks the version-2 interface");
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(server->drivers().empty());
}

TEST_F(MidiServerTest, FoundDevicesJoinTheSetup)
{
    auto server = make_server("");
    FakeDriver* driver = add_fake(*server, factory_a());
    MIDIDeviceRef found = 0;
    // Runs inside server->start(). The device it adds to the list joins the setup, and the same
    // device is then passed to Start.
    driver->on_find_devices = [&](MIDIDeviceListRef list) {
        MIDIDeviceCreate(driver->ref(), CFSTR("Found"), nullptr, nullptr, &found);
        MIDIDeviceListAddDevice(list, found);
    };
    server->start();
    EXPECT_EQ(MIDIGetNumberOfDevices(), 1u);
    EXPECT_EQ(driver->started_with(), std::vector<MIDIDeviceRef> { found });
}

TEST_F(MidiServerTest, TheSetupIsKeptAcrossRunsByDriverIdentity)
{
    MIDIDeviceRef kept_a = 0, kept_b = 0, other = 0;
    MIDIEndpointRef destination = 0;
    {
        auto server = make_server(m_setup_path);
        FakeDriver* a = add_fake(*server, factory_a());
        add_fake(*server, factory_b());
        server->start();
        // The setup file does not exist yet in the first run, so Start gets no devices.
        EXPECT_TRUE(a->started_with().empty());
        kept_a = make_device(a->ref(), "First");
        ASSERT_EQ(MIDIObjectSetStringProperty(kept_a, CFSTR("SornGUID"), CFSTR("0000ab1001800123")), noErr);
        ASSERT_EQ(MIDIObjectSetIntegerProperty(kept_a, kMIDIPropertyOffline, 0), noErr);
        other = make_device(server->drivers()[1], "Other");
        kept_b = make_device(a->ref(), "Second");
        destination = destination_of(kept_a);
        MIDIEndpointSetRefCons(destination, reinterpret_cast<void*>(1), reinterpret_cast<void*>(2));
        MIDIDeviceRef unsaved = 0;
        // This device is never added to the setup, so the second run does not bring it back.
        MIDIDeviceCreate(a->ref(), CFSTR("never added"), nullptr, nullptr, &unsaved);
        std::string error;
        // The second server reads the same m_setup_path, so this run must stop without error
        // first. release_held then ends this run's fakes before new ones are made.
        ASSERT_TRUE(server->stop(&error)) << error;
        release_held();
    }
    {
        auto server = make_server(m_setup_path);
        FakeDriver* a = add_fake(*server, factory_a());
        server->start();
        // Every device is back, in order, with its references; each driver gets its own.
        EXPECT_EQ(a->started_with(), (std::vector<MIDIDeviceRef> { kept_a, kept_b }));
        EXPECT_EQ(MIDIGetNumberOfDevices(), 3u);
        EXPECT_EQ(MIDIGetDevice(1), other);
        EXPECT_EQ(string_property(kept_a, CFSTR("SornGUID")), "0000ab1001800123");
        EXPECT_EQ(string_property(kept_a, kMIDIPropertyName), "First");
        EXPECT_EQ(string_property(MIDIDeviceGetEntity(kept_a, 0), kMIDIPropertyName), "Port 1");
        EXPECT_EQ(destination_of(kept_a), destination);
        // Ref cons belong to a run.
        void* ref1 = reinterpret_cast<void*>(9);
        void* ref2 = reinterpret_cast<void*>(9);
        EXPECT_EQ(MIDIEndpointGetRefCons(destination, &ref1, &ref2), noErr);
        EXPECT_EQ(ref1, nullptr);
        EXPECT_EQ(ref2, nullptr);
        // New objects never reuse a kept reference.
        MIDIDeviceRef fresh = make_device(a->ref(), "Third");
        // Fresh refs come above the kept ones, so a ref from the first run cannot alias a new
        // object.
        EXPECT_GT(fresh, destination_of(kept_b));
    }
}

TEST_F(MidiServerTest, ACorruptSetupFileIsNotOverwritten)
{
    {
        std::ofstream file(m_setup_path);
        file << "zelk-midi-setup 1\nwhat\n";
    }
    std::string error;
    EXPECT_FALSE(MidiServer::create({ m_setup_path }, &error));
    EXPECT_EQ(error, m_setup_path + ": line 2: unknown keyword \"what\"");
    EXPECT_EQ(MidiServer::current(), nullptr);
}

TEST_F(MidiServerTest, SendReachesTheDestinationsDriverWithItsRefCons)
{
    auto server = make_server("");
    FakeDriver* a = add_fake(*server, factory_a());
    FakeDriver* b = add_fake(*server, factory_b());
    server->start();
    MIDIDeviceRef device = make_device(b->ref(), "B");
    MIDIEndpointRef destination = destination_of(device);
    MIDIEndpointSetRefCons(destination, reinterpret_cast<void*>(4), reinterpret_cast<void*>(15));

    Byte buffer[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    const Byte note[] = { 0x90, 0x3C, 0x7F };
    const Byte program[] = { 0xC0, 0x05 };
    // The two packets have stamps 0 and 1000, which differ, so they are not joined. They take 4 +
    // (10+3) + (10+2) = 29 of the 64 bytes.
    MIDIPacket* packet = MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 0, 3, note);
    MIDIPacketListAdd(list, sizeof buffer, packet, 1000, 2, program);
    // Delivery happens inside this call, which is why the recorded thread is the test's own
    // thread.
    EXPECT_EQ(server->send(destination, *list), noErr);

    ASSERT_EQ(b->sends().size(), 1u);
    FakeDriver::SendCall call = b->sends()[0];
    EXPECT_EQ(call.packets, (std::vector<std::vector<Byte>> { { 0x90, 0x3C, 0x7F }, { 0xC0, 0x05 } }));
    EXPECT_EQ(call.stamps, (std::vector<MIDITimeStamp> { 0, 1000 }));
    EXPECT_EQ(call.ref1, reinterpret_cast<void*>(4));
    EXPECT_EQ(call.ref2, reinterpret_cast<void*>(15));
    EXPECT_EQ(call.thread, std::this_thread::get_id());
    EXPECT_TRUE(a->sends().empty());

    // A source is not a destination, and 777 was never handed out, so both give
    // kMIDIUnknownEndpoint. A device without a driver, or a server that has stopped, gives
    // kMIDIServerStartErr instead, and nothing more reaches b.
    EXPECT_EQ(server->send(source_of(device), *list), kMIDIUnknownEndpoint);
    EXPECT_EQ(server->send(777, *list), kMIDIUnknownEndpoint);
    MIDIDeviceRef orphan = make_device(nullptr, "no driver");
    EXPECT_EQ(server->send(destination_of(orphan), *list), kMIDIServerStartErr);
    server->stop();
    EXPECT_EQ(server->send(destination, *list), kMIDIServerStartErr);
    EXPECT_EQ(b->sends().size(), 1u);
}

TEST_F(MidiServerTest, MonitorsEnableTheirSourceAndSeeWhatItReceivesOnTheIoThread)
{
    // Host time is pinned at 5'000'000'000, and the conversions below are identities, so host time
    // and nanoseconds are the same number.
    cf::ManualClock clock(5'000'000'000);
    cf::ScopedUserClock scoped(clock);
    EXPECT_EQ(AudioGetCurrentHostTime(), 5'000'000'000u);
    EXPECT_EQ(AudioConvertNanosToHostTime(123), 123u);
    EXPECT_EQ(AudioConvertHostTimeToNanos(456), 456u);

    auto server = make_server("");
    FakeDriver* driver = add_fake(*server, factory_a());
    server->start();
    MIDIDeviceRef device = make_device(driver->ref(), "A");
    MIDIEndpointRef source = source_of(device);

    struct Seen {
        std::vector<Byte> bytes;
        MIDITimeStamp stamp;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> first_seen, second_seen;
    // Each monitor appends to its own vector. The shared mutex guards both vectors, because the
    // callbacks run on the I/O thread while the test reads them.
    auto recorder = [&](std::vector<Seen>& into) {
        return [&](MIDIEndpointRef from, const MIDIPacketList& list) {
            EXPECT_EQ(from, source);
            const MIDIPacket* packet = &list.packet[0];
            std::lock_guard<std::mutex> lock(mutex);
            for (UInt32 i = 0; i < list.numPackets; ++i, packet = MIDIPacketNext(packet))
                into.push_back({ { packet->data, packet->data + packet->length }, packet->timeStamp,
                    std::this_thread::get_id() });
            changed.notify_all();
        };
    };
    int first = 0, second = 0;
    ASSERT_EQ(server->add_monitor(source, recorder(first_seen), &first), noErr);
    // A second monitor on the same source causes no second enable, and a destination cannot be
    // monitored.
    ASSERT_EQ(server->add_monitor(source, recorder(second_seen), &second), noErr);
    EXPECT_EQ(server->add_monitor(destination_of(device), recorder(first_seen), &first), kMIDIUnknownEndpoint);
    ASSERT_EQ(driver->enables().size(), 1u) << "only the first monitor enables";
    EXPECT_EQ(driver->enables()[0].source, source);
    EXPECT_TRUE(driver->enables()[0].enabled);

    // The driver receives on its I/O run loop, as its input notification would.
    struct Input {
        MIDIEndpointRef source;
        std::thread::id thread;
    } input { source, {} };
    CFRunLoopSourceContext context {};
    context.info = &input;
    // Runs on the driver I/O run loop thread and records that thread. The first stamp is 1 ms
    // before the clock's 5'000'000'000 and the second is taken from the clock, so the stamps
    // differ and the packets stay separate.
    context.perform = [](void* info) {
        auto* in = static_cast<Input*>(info);
        in->thread = std::this_thread::get_id();
        Byte buffer[64];
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
        const Byte note[] = { 0x90, 0x3C, 0x7F };
        const Byte clock_byte[] = { 0xF8 };
        MIDIPacket* packet = MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list),
            AudioConvertNanosToHostTime(4'999'000'000), 3, note);
        MIDIPacketListAdd(list, sizeof buffer, packet, AudioGetCurrentHostTime(), 1, clock_byte);
        MIDIReceived(in->source, list);
    };
    CFRunLoopSourceRef io_source = CFRunLoopSourceCreate(nullptr, 0, &context);
    CFRunLoopAddSource(MIDIGetDriverIORunLoop(), io_source, kCFRunLoopDefaultMode);
    CFRunLoopSourceSignal(io_source);
    // Signal and WakeUp together make the I/O loop run perform, in the same way as in the
    // driver-thread test.
    CFRunLoopWakeUp(MIDIGetDriverIORunLoop());
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
            [&] { return first_seen.size() == 2 && second_seen.size() == 2; }));
        EXPECT_EQ(first_seen[0].bytes, (std::vector<Byte> { 0x90, 0x3C, 0x7F }));
        EXPECT_EQ(first_seen[0].stamp, 4'999'000'000u);
        EXPECT_EQ(first_seen[1].bytes, std::vector<Byte> { 0xF8 });
        EXPECT_EQ(first_seen[1].stamp, 5'000'000'000u);
        // Monitors are called on the thread that called MIDIReceived, here the I/O thread.
        EXPECT_EQ(first_seen[0].thread, input.thread);
        EXPECT_NE(first_seen[0].thread, std::this_thread::get_id());
        EXPECT_EQ(second_seen[1].bytes, std::vector<Byte> { 0xF8 });
    }

    // One monitor is still left, so no disable call is made.
    server->remove_monitor(first);
    EXPECT_EQ(driver->enables().size(), 1u);
    Byte buffer[32];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    const Byte stop_byte[] = { 0xFC };
    MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 7, 1, stop_byte);
    // Called on the test thread and delivered before it returns, so the counts can be checked at
    // once: first stays at 2 and second reaches 3.
    EXPECT_EQ(MIDIReceived(source, list), noErr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(first_seen.size(), 2u);
        EXPECT_EQ(second_seen.size(), 3u);
    }
    server->remove_monitor(second);
    // Removing the last monitor disables the source, which makes the second enable record, with
    // enabled false.
    ASSERT_EQ(driver->enables().size(), 2u) << "the last monitor disables";
    EXPECT_FALSE(driver->enables()[1].enabled);
    // Receiving with no monitors still succeeds, while a destination is rejected as a source.
    EXPECT_EQ(MIDIReceived(source, list), noErr);
    EXPECT_EQ(MIDIReceived(destination_of(device), list), kMIDIUnknownEndpoint);

    CFRunLoopRemoveSource(MIDIGetDriverIORunLoop(), io_source, kCFRunLoopDefaultMode);
    CFRelease(io_source);
}

TEST_F(MidiServerTest, FaultsCanBeAskedFor)
{
    auto server = make_server("");
    // This device is made before any faults are queued, so it succeeds.
    MIDIDeviceRef device = make_device(nullptr, "A");
    // The queued codes are consumed one per call, in order: the create gets -50, the entity add
    // -51 and the offline set -52. After that the queue is empty, so the SornIndex set succeeds.
    // The failed calls zero their outputs and change nothing, so the entity count stays 1 and
    // Offline was never stored.
    server->setup().set_faults({ -50, -51, -52 });
    MIDIDeviceRef failed = 5;
    MIDIEntityRef entity = 5;
    EXPECT_EQ(MIDIDeviceCreate(nullptr, CFSTR("B"), nullptr, nullptr, &failed), -50);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(MIDIDeviceAddEntity(device, CFSTR("Port 2"), false, 1, 1, &entity), -51);
    EXPECT_EQ(entity, 0u);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 1), -52);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(device, CFSTR("SornIndex"), 1), noErr);
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(device), 1u);
    SInt32 offline = -1;
    EXPECT_EQ(MIDIObjectGetIntegerProperty(device, kMIDIPropertyOffline, &offline), kMIDIUnknownProperty);
}

} // namespace
