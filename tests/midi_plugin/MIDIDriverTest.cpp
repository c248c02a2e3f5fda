/*
 * Tests the plug-in's factory function, the MIDIDriver base that backs each MIDIDriverRef, and how
 * SornMIDIDriver behaves when no kernel host answers. The factory and the base are driven through
 * the interface table as a MIDI server calls them. That covers reference counting with deletion on
 * the last Release, QueryInterface setting the interface version, and table entries that forward
 * to the C++ virtuals. SornMIDIDriver tests run against an in-process MidiServer, where Start
 * handles the devices kept in the setup. A test peer fills the driver's source cache so its input
 * parser can deliver packets to a CoreMIDI source, and per-factory instance counts show when
 * drivers are created and deleted.
 */
#include "MIDIDriver.h"
#include "SornMIDIDriver.h"

#include <CoreFoundation/ZelkCFExtensions.h>
#include <CoreMIDI/CoreMIDI.h>
#include <coremidi/MidiServer.h>

#include <gtest/gtest.h>

#include <cstdlib>

// The bundle's factory function, called directly here with a type id as the server would call it.
extern "C" void* ZelkFireWire(CFAllocatorRef allocator, CFUUIDRef typeID);

// Reaches the driver's caches, which device publication fills in the plug-in.
struct SornMIDIDriverTestPeer {
    static void set_source(SornMIDIDriver& driver, int position, int port, MIDIEndpointRef source)
    {
        driver.m_sourceCache[position][port] = source;
    }
};

namespace {

// No kernel host for these tests, whatever runs at the default socket: set before the first
// IOKit call of the process (the driver's constructor makes one).
const bool kNoKernelHost = ::setenv("ZELKFW_KERNEL_SOCKET", "/nonexistent/zelkfw-midi-plugin-tests.sock", 1) == 0;

// Parses text into a new UUID that the caller owns and must CFRelease; the intermediate string is
// released here.
CFUUIDRef uuid_of(const char* text)
{
    CFStringRef string = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, string);
    CFRelease(string);
    return uuid;
}

CFIndex instances()
{
    // Counts live drivers under the driver's factory id. Constructing a SornMIDIDriver adds one,
    // and deleting it removes one.
    return ZelkCFPlugInGetInstanceCountForFactory(SornMIDIDriver::FactoryID());
}

TEST(MIDIDriverFactory, TheFactoryIdIsTheMixedCaseTextParsed)
{
    CFUUIDRef expected = uuid_of("C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E");
    // CFEqual compares UUID values, so the factory id must parse to the same value as this
    // upper-case text.
    EXPECT_TRUE(CFEqual(SornMIDIDriver::FactoryID(), expected));
    CFRelease(expected);
}

TEST(MIDIDriverFactory, MakesOneDriverPerCallForTheDriverTypeOnly)
{
    CFIndex before = instances();
    // A type id other than kMIDIDriverTypeID gets a null result and creates no instance.
    CFUUIDRef other = uuid_of("00000000-0000-0000-C000-000000000046");
    EXPECT_EQ(ZelkFireWire(kCFAllocatorDefault, other), nullptr);
    CFRelease(other);
    EXPECT_EQ(instances(), before);

    // Each call for the driver type makes a new driver holding one reference.
    auto first = static_cast<MIDIDriverRef>(ZelkFireWire(kCFAllocatorDefault, kMIDIDriverTypeID));
    auto second = static_cast<MIDIDriverRef>(ZelkFireWire(kCFAllocatorDefault, kMIDIDriverTypeID));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // A MIDIDriverRef points at an object whose first word is the shared table's address, so one
    // dereference yields the table.
    EXPECT_EQ(*first, &MIDIDriverInterfaceFtbl) << "the reference's first word is the table's address";
    EXPECT_EQ(*second, &MIDIDriverInterfaceFtbl);
    EXPECT_EQ(instances(), before + 2);

    // One Release each brings both counts from 1 to 0, which deletes both drivers and restores the
    // instance count.
    EXPECT_EQ((*first)->Release(first), 0u);
    EXPECT_EQ((*second)->Release(second), 0u);
    EXPECT_EQ(instances(), before);
}

TEST(MIDIDriverFactory, TheTableHoldsTheEntriesInInterfaceOrder)
{
    const MIDIDriverInterface& table = MIDIDriverInterfaceFtbl;
    EXPECT_EQ(table._reserved, nullptr);
    EXPECT_EQ(table.QueryInterface, &MIDIDriverQueryInterface);
    EXPECT_EQ(table.AddRef, &MIDIDriverAddRef);
    EXPECT_EQ(table.Release, &MIDIDriverRelease);
    EXPECT_EQ(table.FindDevices, &MIDIDriverFindDevices);
    EXPECT_EQ(table.Start, &MIDIDriverStart);
    EXPECT_EQ(table.Stop, &MIDIDriverStop);
    EXPECT_EQ(table.Configure, &MIDIDriverConfigure);
    EXPECT_EQ(table.Send, &MIDIDriverSend);
    EXPECT_EQ(table.EnableSource, &MIDIDriverEnableSource);
    EXPECT_EQ(table.Flush, &MIDIDriverFlush);
    EXPECT_EQ(table.Monitor, &MIDIDriverMonitor);
}

TEST(MIDIDriverBase, CountsReferencesAndDeletesOnTheLastRelease)
{
    CFIndex before = instances();
    // A new driver starts with one reference and one registered instance. Self is the
    // MIDIDriverRef that the table entries take.
    auto* driver = new SornMIDIDriver;
    MIDIDriverRef self = driver->Self();
    EXPECT_EQ(driver->ReferenceCount(), 1u);
    EXPECT_EQ(instances(), before + 1);
    EXPECT_EQ((*self)->AddRef(self), 2u);
    EXPECT_EQ((*self)->Release(self), 1u);
    EXPECT_EQ(instances(), before + 1);
    // Release returns the count after dropping it; at 0 the driver deletes itself.
    EXPECT_EQ((*self)->Release(self), 0u);
    EXPECT_EQ(instances(), before) << "the destructor withdrew the instance";
}

TEST(MIDIDriverBase, QueryInterface)
{
    auto* driver = new SornMIDIDriver;
    MIDIDriverRef self = driver->Self();
    // out starts non-null so the failed query below can show that it writes nullptr.
    void* out = reinterpret_cast<void*>(1);

    // A successful query returns Self and adds a reference.
    EXPECT_EQ((*self)->QueryInterface(self, CFUUIDGetUUIDBytes(IUnknownUUID), &out), S_OK);
    EXPECT_EQ(out, self);
    EXPECT_EQ(driver->InterfaceVersion(), 0) << "IUnknown leaves the version";
    EXPECT_EQ(driver->ReferenceCount(), 2u);

    CFUUIDRef unknown = uuid_of("12345678-1234-1234-1234-123456789ABC");
    EXPECT_EQ((*self)->QueryInterface(self, CFUUIDGetUUIDBytes(unknown), &out), E_NOINTERFACE);
    CFRelease(unknown);
    EXPECT_EQ(out, nullptr);
    // A refused interface adds no reference.
    EXPECT_EQ(driver->ReferenceCount(), 2u);

    EXPECT_EQ((*self)->QueryInterface(self, CFUUIDGetUUIDBytes(kMIDIDriverInterface2ID), &out), S_OK);
    EXPECT_EQ(out, self);
    // Asking for the version 2 interface records version 2 in the driver, which decides what Start
    // does with kept devices.
    EXPECT_EQ(driver->InterfaceVersion(), 2);
    EXPECT_EQ(driver->ReferenceCount(), 3u);

    (*self)->Release(self);
    (*self)->Release(self);
    // The initial reference plus two successful queries make three, so the third Release deletes
    // the driver.
    EXPECT_EQ((*self)->Release(self), 0u);
}

// Overrides only Send and EnableSource, recording their arguments and returning 7 and 8. That
// shows the table entries reach the overrides and pass their results back, while Flush and Monitor
// keep the base's behaviour.
class CountingDriver final : public MIDIDriver {
public:
    // Built under SornMIDIDriver's factory id, so it also counts in instances().
    CountingDriver() : MIDIDriver(SornMIDIDriver::FactoryID()) { }
    OSStatus Send(const MIDIPacketList* list, void* refCon1, void* refCon2) override
    {
        m_list = list;
        m_ref1 = refCon1;
        m_ref2 = refCon2;
        return 7;
    }
    OSStatus EnableSource(MIDIEndpointRef source, Boolean enabled) override
    {
        m_source = source;
        m_enabled = enabled;
        return 8;
    }
    const MIDIPacketList* m_list = nullptr;
    void* m_ref1 = nullptr;
    void* m_ref2 = nullptr;
    MIDIEndpointRef m_source = 0;
    Boolean m_enabled = false;
};

TEST(MIDIDriverBase, ForwardersPassArgumentsAndResultsThrough)
{
    auto* driver = new CountingDriver;
    MIDIDriverRef self = driver->Self();
    MIDIPacketList list {};
    EXPECT_EQ((*self)->Send(self, &list, reinterpret_cast<void*>(4), reinterpret_cast<void*>(15)), 7);
    EXPECT_EQ(driver->m_list, &list);
    EXPECT_EQ(driver->m_ref1, reinterpret_cast<void*>(4));
    EXPECT_EQ(driver->m_ref2, reinterpret_cast<void*>(15));
    EXPECT_EQ((*self)->EnableSource(self, 33, true), 8);
    EXPECT_EQ(driver->m_source, 33u);
    EXPECT_TRUE(driver->m_enabled);
    // Not overridden: the base does nothing and returns 0.
    EXPECT_EQ((*self)->Flush(self, 1, nullptr, nullptr), 0);
    EXPECT_EQ((*self)->Monitor(self, 1, &list), 0);
    (*self)->Release(self);
}

TEST(SornMIDIDriver, FlushConfigureFindDevicesAndMonitorDoNothing)
{
    std::string error;
    // An in-process server, so the CoreMIDI device calls below have a setup to act on.
    auto server = coremidi::MidiServer::create({ "" }, &error);
    ASSERT_TRUE(server) << error;
    auto* driver = new SornMIDIDriver;
    MIDIDriverRef self = driver->Self();
    MIDIDeviceListRef list = MIDIGetDriverDeviceList(self);
    MIDIPacketList packets {};
    EXPECT_EQ((*self)->Flush(self, 1, nullptr, nullptr), 0);
    EXPECT_EQ((*self)->Configure(self, 1), 0);
    EXPECT_EQ((*self)->FindDevices(self, list), 0);
    EXPECT_EQ((*self)->Monitor(self, 1, &packets), 0);
    // FindDevices added nothing to the list, and no device appeared in the setup.
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(list), 0u);
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
    MIDIDeviceListDispose(list);
    (*self)->Release(self);
}

TEST(SornMIDIDriver, StartMarksKeptDevicesOfflineOnlyForTheVersion2Interface)
{
    std::string error;
    auto server = coremidi::MidiServer::create({ "" }, &error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(kNoKernelHost);
    MIDIDeviceRef device = 0;
    // A device carrying SornVersion is treated as the plug-in's own kept device; it starts online.
    ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), nullptr, nullptr, &device), noErr);
    MIDIObjectSetIntegerProperty(device, CFSTR("SornVersion"), 1);
    MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0);
    // kept is the device list Start receives, as the server passes the devices kept in its setup.
    MIDIDeviceListRef kept = server->setup().create_list({ device });

    // Version 0 runs first because the version 2 run sets the device offline and nothing sets it
    // back. In the other order, the version 0 check would read 1.
    for (bool ask_v2 : { false, true }) {
        SCOPED_TRACE(ask_v2 ? "version 2" : "version 0");
        auto* driver = new SornMIDIDriver;
        MIDIDriverRef self = driver->Self();
        if (ask_v2) {
            // The query adds a reference that the following Release drops, leaving the count at 1
            // with the version now 2.
            void* v2 = nullptr;
            (*self)->QueryInterface(self, CFUUIDGetUUIDBytes(kMIDIDriverInterface2ID), &v2);
            (*self)->Release(self);
        }
        EXPECT_EQ((*self)->Start(self, kept), 0);
        SInt32 offline = -1;
        EXPECT_EQ(MIDIObjectGetIntegerProperty(device, kMIDIPropertyOffline, &offline), noErr);
        EXPECT_EQ(offline, ask_v2 ? 1 : 0);
        EXPECT_EQ((*self)->Stop(self), 0);
        (*self)->Release(self);
    }
    MIDIDeviceListDispose(kept);
}

TEST(SornMIDIDriver, StartWithoutTheKernelDriverSaysSoOnceRemovesForeignDevicesAndAnswers0)
{
    ASSERT_TRUE(kNoKernelHost);
    std::string error;
    auto server = coremidi::MidiServer::create({ "" }, &error);
    ASSERT_TRUE(server) << error;
    MIDIDeviceRef ours = 0;
    MIDIDeviceRef foreign = 0;
    ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), nullptr, nullptr, &ours), noErr);
    ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), nullptr, nullptr, &foreign), noErr);
    // Only ours carries SornVersion. foreign has the same name but no SornVersion, and Start
    // removes it.
    MIDIObjectSetIntegerProperty(ours, CFSTR("SornVersion"), 1);
    ASSERT_EQ(MIDISetupAddDevice(ours), noErr);
    ASSERT_EQ(MIDISetupAddDevice(foreign), noErr);
    MIDIDeviceListRef kept = server->setup().create_list({ ours, foreign });

    auto* driver = new SornMIDIDriver;
    MIDIDriverRef self = driver->Self();
    // Start reports its failure to reach the kernel driver on standard error; the capture checks
    // that the message appears exactly once.
    testing::internal::CaptureStderr();
    EXPECT_EQ((*self)->Start(self, kept), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zelk FireWire MIDI Driver: Could not connect to the driver.\n");
    SInt32 version = 0;
    EXPECT_EQ(MIDIObjectGetIntegerProperty(ours, CFSTR("SornVersion"), &version), noErr);
    EXPECT_NE(MIDIObjectGetIntegerProperty(foreign, kMIDIPropertyName, nullptr), noErr) << "removed from the setup";
    // Nothing mapped: sends are refused (the device is offline), not written anywhere.
    MIDIPacketList packets {};
    // refCon1 carries the device ref. With nothing mapped, the send is refused with
    // kMIDINoConnection.
    EXPECT_EQ((*self)->Send(self, &packets, reinterpret_cast<void*>(uintptr_t(ours)), nullptr), kMIDINoConnection);
    EXPECT_EQ((*self)->Stop(self), 0);
    (*self)->Release(self);
    MIDIDeviceListDispose(kept);
}

TEST(SornMIDIDriver, PortNamesFallBackToTheDefaultFormat)
{
    char name[128];
    // Port numbers in the name count from 1, so port index 0 gives Port 1 and 15 gives Port 16.
    // The first argument does not change the fallback name in these two cases.
    SornMIDIDriver::GetMIDIDevicePortName(6, 0, name, sizeof name);
    EXPECT_STREQ(name, "Zelk FireWire Port 1");
    SornMIDIDriver::GetMIDIDevicePortName(0x3FF, 15, name, sizeof name);
    EXPECT_STREQ(name, "Zelk FireWire Port 16");
}

TEST(SornMIDIInputParser, HandsPacketsToCoreMIDIOnItsPortsSource)
{
    std::string error;
    auto server = coremidi::MidiServer::create({ "" }, &error);
    ASSERT_TRUE(server) << error;
    server->start();
    MIDIDeviceRef device = 0;
    MIDIEntityRef entity = 0;
    ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Zelk FireWire"), nullptr, nullptr, &device), noErr);
    ASSERT_EQ(MIDIDeviceAddEntity(device, CFSTR("Zelk FireWire Port 1"), false, 1, 1, &entity), noErr);
    MIDIEndpointRef source = MIDIEntityGetSource(entity, 0);

    std::vector<std::vector<Byte>> seen;
    std::vector<MIDITimeStamp> stamps;
    int monitor = 0;
    // The monitor records each delivered packet's bytes and timestamp in delivery order.
    ASSERT_EQ(server->add_monitor(source, [&](MIDIEndpointRef, const MIDIPacketList& list) {
        seen.emplace_back(list.packet[0].data, list.packet[0].data + list.packet[0].length);
        stamps.push_back(MIDITimeStamp(list.packet[0].timeStamp));
    }, &monitor), noErr);

    auto* driver = new SornMIDIDriver;
    // Fills position 4, port 15 of the cache so the parser built for the same pair delivers to
    // this source.
    SornMIDIDriverTestPeer::set_source(*driver, 4, 15, source);
    SornMIDIDriver::SornMIDIInputParser parser(driver, 4, 15);
    // Cable selection is off in the plug-in: 0xF5 0x03 delivers nothing.
    const Byte bytes[] = { 0xF5, 0x03, 0x90, 0x3C, 0xF8, 0x7F };
    // Bytes are fed one at a time with timestamps 500 + i: 0xF5 at 500, 0x03 at 501, 0x90 at 502,
    // 0x3C at 503, 0xF8 at 504 and 0x7F at 505.
    for (size_t i = 0; i < sizeof bytes; ++i)
        parser.FeedBytes(500 + i, &bytes[i], 1);
    EXPECT_EQ(seen, (std::vector<std::vector<Byte>> { { 0xF8 }, { 0x90, 0x3C, 0x7F } }));
    // 0xF8 is delivered at once, in the middle of the unfinished note, with its own stamp 504. The
    // note goes out when 0x7F completes it, carrying 502, the stamp of its status byte.
    EXPECT_EQ(stamps, (std::vector<MIDITimeStamp> { 504, 502 }));
    // The monitor captures locals by reference, so it is removed before they go out of scope.
    server->remove_monitor(monitor);
    (*driver->Self())->Release(driver->Self());
}

} // namespace
