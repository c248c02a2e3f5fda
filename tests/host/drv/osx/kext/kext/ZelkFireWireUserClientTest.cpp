// The driver's user client against simulated mixers, in-process: the version call, events after
// configuration changes and the debounced restart, every refusal of the selector protocol, the
// memory types, two connections at once, the notification road from a mixer to selector 17, and
// the bus configuration operations behind the selectors.

#include "DriverRig.h"
#include "SornUtils.h"
#include "UserClientRig.h"

#include <IOKit/IOLib.h>
#include <kern/Registry.h>
#include <kern/SharedMemory.h>

#include <sim/mixer/RegisterLayout.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/mman.h>

namespace kexttest {
namespace {

namespace ioctl = krel::sorn::ioctl;
using krel::sorn::BUS_NOTIFICATION;

// Runs once before every test in the program. It points the driver's settings-daemon socket at a
// path that nothing here creates, so each driver start's wake-up reaches no listener, and it stops
// log output to stderr.
class Quiet : public ::testing::Environment {
public:
    void SetUp() override
    {
        // The folder is named after the process id, so concurrent test processes get different
        // paths.
        const auto absent = std::filesystem::temp_directory_path() / ("kext-uc-" + std::to_string(::getpid())) / "none.sock";
        ::setenv("ZELKFW_SETTINGSD_SOCKET", absent.c_str(), 1);
        kern::set_log_to_stderr(false);
    }
};
::testing::Environment* const gQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

// Sets bits 0 to 5. Registration masks carry one bit per event number (see `1u <<
// kBusNotificationDeviceChanged` below), so this mask takes events 3, 4 and 5, which the tests
// count.
constexpr uint32_t kAllEvents = 0x3F;

// Each test gets a fresh DriverRig whose driver has one mixer in slot 0 and a ready interface.
// Tests assume InterfaceReady() is 1 when their body begins.
class KextUserClient : public ::testing::Test {
protected:
    // One Zelk-i mixer, settled.
    void SetUp() override
    {
        ASSERT_NE(rig.driver(), nullptr);
        // The mixer pointer is kept for GUID and register comparisons; later tests assert it lands
        // in slot 0.
        mixer = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 1));
        // Without settling, the registration answer and the InterfaceReady() checks would race the
        // first restart.
        ASSERT_TRUE(rig.wait_settled());
    }

    // Waits for one more interface-ready event on `c` than it has seen so far.
    static bool WaitRestart(Connection& c, size_t before)
    {
        // Event callbacks are counted under kEventCallbackBase plus the event number. With before
        // = 1, the registration's immediate ready, this returns once a second interface-ready
        // arrives, or false after kLimit.
        return c.port().wait_count(kEventCallbackBase + krel::sorn::kBusNotificationInterfaceReady, before + 1, kLimit);
    }

    // Owns the driver and the simulated bus for this test; the mixer pointer below belongs to it.
    DriverRig rig;
    sim::SornMixer* mixer = nullptr;
};

// ---- the version call and the connection's life -------------------------------------------------

TEST_F(KextUserClient, VersionCallAnswersDriverAndInterfaceVersion)
{
    Connection c(rig.driver());
    ASSERT_EQ(c.open_result(), kIOReturnSuccess);
    ASSERT_NE(c.client(), nullptr);
    uint64_t scalars[3] = {};
    // Asks for two scalar outputs. The first is compared to a fixed constant and the second to the
    // interface version 4099.
    EXPECT_EQ(c.call(ioctl::kIoctlGetVersion, nullptr, 0, nullptr, nullptr, scalars, 2), kIOReturnSuccess);
    EXPECT_EQ(scalars[0], 0x84103920u);
    EXPECT_EQ(scalars[1], 4099u);
    // Cleared so the one-output call can be seen to leave the second slot unwritten.
    scalars[1] = 0;
    EXPECT_EQ(c.call(ioctl::kIoctlGetVersion, nullptr, 0, nullptr, nullptr, scalars, 1), kIOReturnSuccess);
    EXPECT_EQ(scalars[0], krel::sorn::kDriverVersion);
    EXPECT_EQ(scalars[1], 0u);
    // Only one or two scalar outputs are accepted; three and zero are both refused.
    EXPECT_EQ(c.call(ioctl::kIoctlGetVersion, nullptr, 0, nullptr, nullptr, scalars, 3), kIOReturnBadArgument);
    EXPECT_EQ(c.call(ioctl::kIoctlGetVersion, nullptr, 0, nullptr, nullptr, scalars, 0), kIOReturnBadArgument);
    // A dispatch with null arguments is answered with bad argument, not dereferenced.
    EXPECT_EQ(c.client()->externalMethod(0, nullptr), kIOReturnBadArgument);
}

TEST_F(KextUserClient, AClosedConnectionAnswersNotAttachedAndADispatchAfterCloseNotOpen)
{
    Connection c(rig.driver());
    // After close the client object still exists, through c.client(), but is detached from the
    // driver.
    c.close();
    uint64_t scalars[2] = {};
    // The closed client is refused at externalMethod, before any selector runs.
    EXPECT_EQ(c.call(ioctl::kIoctlGetVersion, nullptr, 0, nullptr, nullptr, scalars, 2), kIOReturnNotAttached);
    uint32_t mode = 0;
    EXPECT_EQ(c.get(ioctl::kIoctlGetOpMode, mode), kIOReturnNotAttached);
    IOMemoryDescriptor* memory = nullptr;
    IOOptionBits options = 0;
    // Memory types are refused too, even the MIDI block that an open connection gets.
    EXPECT_EQ(c.client()->clientMemoryForType(krel::sorn::kMemoryTypeMIDIBuffers, &options, &memory), kIOReturnNoMemory);

    // A call that passed externalMethod's check just before the close reaches the dispatch
    // function without a driver.
    IOExternalMethodArguments args{};
    // GetOpMode writes one uint32 structure output, so only that field of the hand-built arguments
    // is filled.
    uint32_t out = 0;
    args.structureOutput = &out;
    args.structureOutputSize = sizeof(out);
    // Calls the dispatch table entry directly, skipping externalMethod's attach check. This is how
    // the closed client's missing driver is seen inside the method itself.
    EXPECT_EQ(ZelkFireWireUserClient::sMethods[ioctl::kIoctlGetOpMode].function(c.client(), nullptr, &args),
              kIOReturnNotOpen);
    // Lets the closed client's termination finish before the rig is torn down.
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
}

TEST_F(KextUserClient, AConnectionBeingTerminatedAnswersNotAttached)
{
    Connection c(rig.driver());
    // Terminated synchronously while the Connection still holds the client, so the later calls hit
    // a client in termination.
    ASSERT_TRUE(c.client()->terminate(kIOServiceSynchronous));
    uint32_t mode = 0;
    EXPECT_EQ(c.get(ioctl::kIoctlGetOpMode, mode), kIOReturnNotAttached);
    uint64_t scalars[2] = {};
    EXPECT_EQ(c.call(ioctl::kIoctlGetVersion, nullptr, 0, nullptr, nullptr, scalars, 2), kIOReturnNotAttached);
}

TEST_F(KextUserClient, AConnectionStartedOnAnotherServiceRefusesEverything)
{
    // A bare service: initialized but never started, attached or matched to the driver.
    IOService* other = OSTypeAlloc(IOService);
    ASSERT_TRUE(other->init());
    // IOService::newUserClient creates the class named by this property, so the driver's own user
    // client class gets a provider that is not the driver.
    other->setProperty(kIOUserClientClassKey, "ZelkFireWireUserClient");
    Connection c(other);
    // Opening succeeds; only the calls that follow find the wrong provider.
    ASSERT_EQ(c.open_result(), kIOReturnSuccess);
    uint32_t mode = 0;
    EXPECT_EQ(c.get(ioctl::kIoctlGetOpMode, mode), kIOReturnNotAttached);
    IOMemoryDescriptor* memory = nullptr;
    // Also refused, with a null options pointer.
    EXPECT_EQ(c.client()->clientMemoryForType(0, nullptr, &memory), kIOReturnNoMemory);
    c.close();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
    // Drops the OSTypeAlloc reference, only after the client is closed and the registry is quiet.
    other->release();
}

TEST_F(KextUserClient, OpeningNeedsATask)
{
    IOUserClient* handler = nullptr;
    // With no task, no client is created and the handler stays null.
    EXPECT_NE(rig.driver()->newUserClient(nullptr, nullptr, 0, nullptr, &handler), kIOReturnSuccess);
    EXPECT_EQ(handler, nullptr);
}

// ---- refusals -------------------------------------------------------------------------------------

struct Refusal {
    // Becomes the test name through the suite's name generator.
    const char* name;
    uint32_t selector;
    // Bytes of structure input; 0 passes a null input pointer.
    uint32_t inSize;
    // Bytes of structure output offered; 0 passes a null output pointer.
    uint32_t outSize;
    // Count of scalar inputs sent with the call.
    uint32_t scalarInputs;
    // Fills the request (inSize bytes, zeroed before).
    void (*fill)(uint8_t* in);
    // The exact IOReturn the call must answer.
    IOReturn expected;
};

// memcpy stores the value in host order at any alignment.
void PutU32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
// The 16-byte async header: address high, address low, length in bytes, slot index. The data
// quadlets follow it, as in the async test at the end.
void AsyncHeader(uint8_t* in, uint32_t length, uint32_t idx)
{
    PutU32(in + 0, 0xFFFF);
    PutU32(in + 4, 0xE0000000);
    PutU32(in + 8, length);
    PutU32(in + 12, idx);
}

// Runs the one-mixer setup of KextUserClient for every Refusal row.
class KextUserClientRefusal : public KextUserClient, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KextUserClientRefusal, IsRefusedWithItsCodeAndChangesNothing)
{
    const Refusal& r = GetParam();
    Connection c(rig.driver());
    // Registered for every event, so a config-changed event from a refused call would show in the
    // count.
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    ioctl::BUS_CONFIG before{};
    // A snapshot of the whole configuration, compared byte for byte after the call.
    ASSERT_EQ(c.get(ioctl::kIoctlGetConfigInfo, before), kIOReturnSuccess);

    // Each buffer has 8 spare bytes, so a fill may write its quadlets even when the declared size
    // is shorter. Only inSize bytes are sent. The output is pre-filled with 0xAA.
    std::vector<uint8_t> in(r.inSize + 8, 0), out(r.outSize + 8, 0xAA);
    if (r.fill)
        r.fill(in.data());
    // Passed by pointer, because the call may rewrite the output size.
    uint32_t outSize = r.outSize;
    // (The mixer's own notifications announce device changes, never configuration changes.)
    const size_t configBefore = c.port().count_event(krel::sorn::kBusNotificationConfigChanged);
    // A zero size sends a null pointer, so the "WithoutPlace" rows offer no output buffer at all.
    EXPECT_EQ(c.call(r.selector, r.inSize ? in.data() : nullptr, r.inSize, r.outSize ? out.data() : nullptr, &outSize,
                     nullptr, 0, r.scalarInputs),
              r.expected);
    EXPECT_EQ(c.port().count_event(krel::sorn::kBusNotificationConfigChanged), configBefore);

    ioctl::BUS_CONFIG after{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetConfigInfo, after), kIOReturnSuccess);
    // The refused call left every configuration field as it was.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    // Still ready, so the refusal did not start a restart either.
    EXPECT_EQ(rig.driver()->InterfaceReady(), 1u);
}

// Size rules seen here: ConfigInfo takes exactly 3816 output bytes. AsyncRead takes 20 to 4096
// request bytes and 20 to 4096 reply bytes. The length must be whole quadlets and fit the reply
// after its 16-byte header: 12 bytes exceed a 24-byte reply, and 0xFFFFFFF0 must not wrap. Slots
// above 4 are bad arguments; a free slot 3 or 4 is no device.
INSTANTIATE_TEST_SUITE_P(
    Table, KextUserClientRefusal,
    ::testing::Values(
        Refusal{"SelectorAbove24", 25, 0, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"HugeSelector", 0xFFFFFFFF, 0, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"ConfigInfoOneByteShort", 3, 0, 3815, 0, nullptr, kIOReturnBadArgument},
        Refusal{"ConfigInfoOneByteLong", 3, 0, 3817, 0, nullptr, kIOReturnBadArgument},
        Refusal{"ScalarInputOnARecordSelector", 7, 0, 4, 1, nullptr, kIOReturnBadArgument},
        Refusal{"VendorStringWithoutPlace", 1, 0, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"SettingsFlagWithoutPlace", 23, 0, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"RegisterShortRecord", 2, 63, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"ClockThreeBytes", 4, 3, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"Clock7", 4, 4, 0, 0, [](uint8_t* in) { PutU32(in, 7); }, kIOReturnBadArgument},
        Refusal{"Clock33", 4, 4, 0, 0, [](uint8_t* in) { PutU32(in, 33); }, kIOReturnBadArgument},
        Refusal{"SyncArx1", 5, 4, 0, 0, [](uint8_t* in) { PutU32(in, 8); }, kIOReturnBadArgument},
        Refusal{"Sync13", 5, 4, 0, 0, [](uint8_t* in) { PutU32(in, 13); }, kIOReturnBadArgument},
        Refusal{"MasterFourBytes", 6, 4, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"OpMode4", 8, 4, 0, 0, [](uint8_t* in) { PutU32(in, 4); }, kIOReturnBadArgument},
        Refusal{"ControllerIdSlot5", 13, 4, 8, 0, [](uint8_t* in) { PutU32(in, 5); }, kIOReturnBadArgument},
        Refusal{"ControllerIdFreeSlot", 13, 4, 8, 0, [](uint8_t* in) { PutU32(in, 3); }, kIOReturnNoDevice},
        Refusal{"DeviceStateSlot5", 18, 8, 0, 0, [](uint8_t* in) { PutU32(in + 4, 5); }, kIOReturnBadArgument},
        Refusal{"AsyncReadRequest19Bytes", 19, 19, 24, 0, [](uint8_t* in) { AsyncHeader(in, 4, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadReply19Bytes", 19, 20, 19, 0, [](uint8_t* in) { AsyncHeader(in, 0, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadRequestTooLong", 19, 4097, 24, 0, [](uint8_t* in) { AsyncHeader(in, 4, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadReplyTooLong", 19, 20, 4100, 0, [](uint8_t* in) { AsyncHeader(in, 4, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadSlot5", 19, 20, 24, 0, [](uint8_t* in) { AsyncHeader(in, 8, 5); }, kIOReturnBadArgument},
        Refusal{"AsyncReadLengthBeyondReply", 19, 20, 24, 0, [](uint8_t* in) { AsyncHeader(in, 12, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadLengthWrapsAround", 19, 20, 24, 0, [](uint8_t* in) { AsyncHeader(in, 0xFFFFFFF0, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadLengthNotQuadlets", 19, 20, 24, 0, [](uint8_t* in) { AsyncHeader(in, 6, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncReadFreeSlot", 19, 20, 24, 0, [](uint8_t* in) { AsyncHeader(in, 8, 3); }, kIOReturnNoDevice},
        Refusal{"AsyncWriteLengthBeyondRequest", 20, 24, 0, 0, [](uint8_t* in) { AsyncHeader(in, 12, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncWriteRequest16Bytes", 20, 16, 0, 0, [](uint8_t* in) { AsyncHeader(in, 0, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncWriteWithReply", 20, 24, 4, 0, [](uint8_t* in) { AsyncHeader(in, 8, 0); }, kIOReturnBadArgument},
        Refusal{"AsyncWriteFreeSlot", 20, 24, 0, 0, [](uint8_t* in) { AsyncHeader(in, 8, 4); }, kIOReturnNoDevice},
        Refusal{"MIDIEventShortRecord", 22, 16, 0, 0, nullptr, kIOReturnBadArgument},
        Refusal{"RestoreVersion4098", 24, 2584, 0, 0,
                [](uint8_t* in) {
                    // Differs from the 4099 the version call reports as the interface version.
                    PutU32(in, 4098);
                    PutU32(in + 4, 3); // a different operation mode: it must not be adopted
                },
                kIOReturnBadArgument}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// ---- events ---------------------------------------------------------------------------------------

TEST_F(KextUserClient, RegistrationWhileReadyIsAnsweredAtOnce)
{
    Connection c(rig.driver());
    // The mask includes interface-ready, and the interface is ready, so the answer comes within
    // the call.
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    // Before the call returned: no waiting here.
    ASSERT_EQ(c.port().events(), std::vector<BUS_NOTIFICATION>{krel::sorn::kBusNotificationInterfaceReady});
    auto m = c.port().messages();
    // kRefcon is the refcon given at registration; each message carries it back.
    EXPECT_EQ(m[0].refcon, kRefcon);
    EXPECT_EQ(m[0].result, kIOReturnSuccess);
    // Event messages carry no arguments.
    EXPECT_EQ(m[0].count, 0u);

    // Registered without the event: nothing.
    Connection d(rig.driver());
    // Only the device-changed bit is set, so the ready interface is not announced to this
    // connection.
    ASSERT_EQ(d.register_events(1u << krel::sorn::kBusNotificationDeviceChanged), kIOReturnSuccess);
    EXPECT_TRUE(d.port().messages().empty());
}

struct ChangeCase {
    // Becomes the test name through the suite's name generator.
    const char* name;
    // The set selector under test.
    uint32_t selector;
    // For the wide case, 0 stands for the GUID built at the call below.
    uint32_t value;
    bool wide; // the value goes as a uint64
    std::vector<BUS_NOTIFICATION> events; // before the restart
};

// Runs the one-mixer setup for every ChangeCase row.
class KextUserClientChange : public KextUserClient, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(KextUserClientChange, SendsItsEventsThenInterfaceReadyAfterTheRestart)
{
    const ChangeCase& k = GetParam();
    Connection c(rig.driver());
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    // So far only the registration's immediate ready has arrived; WaitRestart counts from it.
    const size_t ready = c.port().count_event(krel::sorn::kBusNotificationInterfaceReady);
    ASSERT_EQ(ready, 1u);

    // The call runs on the work loop, so what it sends is exactly what arrives while it runs
    // (the mixer's own notifications of the last restart may come before or after it).
    const size_t before = c.port().events().size();
    // A wide value of 0 becomes ~0ULL - 1. That GUID is neither 0 nor all ones, the free markers
    // of the tables and of the config list.
    IOReturn result = k.wide ? c.set(k.selector, uint64_t(k.value == 0 ? ~0ULL - 1 : k.value)) : c.set(k.selector, k.value);
    ASSERT_EQ(result, kIOReturnSuccess);
    auto events = c.port().events();
    std::vector<BUS_NOTIFICATION> sent(events.begin() + before, events.end());
    // A device change of the mixer's own that slipped in just before the call is not the call's.
    while (sent.size() > k.events.size() && sent.front() == krel::sorn::kBusNotificationDeviceChanged)
        sent.erase(sent.begin());
    EXPECT_EQ(sent, k.events);
    // The word drops within the call, while the restart itself is deferred.
    EXPECT_EQ(rig.driver()->InterfaceReady(), 0u);
    ASSERT_TRUE(WaitRestart(c, ready));
    EXPECT_EQ(rig.driver()->InterfaceReady(), 1u);

    // The same value again: success without events.
    const uint64_t again = rig.read<uint64_t>([](ZelkFireWire& d) { return d.RequestedMasterGuid(); });
    // (The mixer's own notifications announce device changes, never configuration changes.)
    const size_t seen = c.port().count_event(krel::sorn::kBusNotificationConfigChanged);
    result = k.wide ? c.set(k.selector, again) : c.set(k.selector, k.value);
    EXPECT_EQ(result, kIOReturnSuccess);
    // Setting an unchanged value sends no config-changed event and leaves the interface ready.
    EXPECT_EQ(c.port().count_event(krel::sorn::kBusNotificationConfigChanged), seen);
    EXPECT_EQ(rig.driver()->InterfaceReady(), 1u);
}

// Clock and sync changes announce a device change before the config change; master and operation
// mode changes announce only the config change.
INSTANTIATE_TEST_SUITE_P(
    Table, KextUserClientChange,
    ::testing::Values(ChangeCase{"Clock44k1", ioctl::kIoctlSetClock, krel::sorn::kClock44k1, false,
                                 {krel::sorn::kBusNotificationDeviceChanged, krel::sorn::kBusNotificationConfigChanged}},
                      ChangeCase{"SyncWordClock", ioctl::kIoctlSetSync, krel::sorn::kSyncWordClock, false,
                                 {krel::sorn::kBusNotificationDeviceChanged, krel::sorn::kBusNotificationConfigChanged}},
                      ChangeCase{"MasterOfNoDevice", ioctl::kIoctlSetMaster, 0, true, {krel::sorn::kBusNotificationConfigChanged}},
                      ChangeCase{"OpMode3", ioctl::kIoctlSetOpMode, 3, false, {krel::sorn::kBusNotificationConfigChanged}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(KextUserClient, TheRestartAdoptsTheClockAndElectsAPresentMaster)
{
    Connection c(rig.driver());
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    ASSERT_EQ(c.set(ioctl::kIoctlSetClock, uint32_t(krel::sorn::kClock44k1)), kIOReturnSuccess);
    // Set right after the clock change, so both land before the single deferred restart that
    // WaitRestart(c, 1) waits for.
    ASSERT_EQ(c.set(ioctl::kIoctlSetMaster, uint64_t(0x123456789ULL)), kIOReturnSuccess);
    ASSERT_TRUE(WaitRestart(c, 1));
    ASSERT_TRUE(rig.wait_settled());
    ioctl::BUS_CONFIG config{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetConfigInfo, config), kIOReturnSuccess);
    EXPECT_EQ(config.clock, krel::sorn::kClock44k1);
    // The requested GUID is not the mixer's, yet the restart reports the present mixer as master.
    EXPECT_EQ(config.master, mixer->guid());
    // Starts at 9 so an unwritten output would fail the check against 1.
    uint32_t mode = 9;
    ASSERT_EQ(c.get(ioctl::kIoctlGetOpMode, mode), kIOReturnSuccess);
    EXPECT_EQ(mode, 1u);
}

TEST_F(KextUserClient, TwoConnectionsEachGetTheirOwnEvents)
{
    Connection a(rig.driver(), "cpl");
    Connection b(rig.driver(), "midi");
    ASSERT_EQ(a.register_events(kAllEvents), kIOReturnSuccess);
    // b registers only for interface-ready.
    ASSERT_EQ(b.register_events(1u << krel::sorn::kBusNotificationInterfaceReady), kIOReturnSuccess);
    ASSERT_EQ(a.set(ioctl::kIoctlSetSync, uint32_t(krel::sorn::kSyncAdat)), kIOReturnSuccess);
    ASSERT_TRUE(WaitRestart(a, 1));
    ASSERT_TRUE(WaitRestart(b, 1));
    // Only a, which registered for it, counts the config change.
    EXPECT_EQ(a.port().count_event(krel::sorn::kBusNotificationConfigChanged), 1u);
    EXPECT_EQ(b.port().count_event(krel::sorn::kBusNotificationConfigChanged), 0u);
    // The registration's immediate ready plus the one after the restart.
    EXPECT_EQ(b.port().events().size(), 2u);

    // Once one closes, the other still gets its events.
    b.close();
    const size_t ready = a.port().count_event(krel::sorn::kBusNotificationInterfaceReady);
    ASSERT_EQ(a.set(ioctl::kIoctlSetOpMode, uint32_t(2)), kIOReturnSuccess);
    ASSERT_TRUE(WaitRestart(a, ready));
    // The closed b got nothing from the second restart.
    EXPECT_EQ(b.port().events().size(), 2u);
}

// ---- memory types ---------------------------------------------------------------------------------

TEST_F(KextUserClient, BothConnectionsMapTheSameMIDIBlockAndTheReadyWordReadOnly)
{
    Connection a(rig.driver());
    Connection b(rig.driver());
    IOMemoryDescriptor* ma = nullptr;
    IOMemoryDescriptor* mb = nullptr;
    IOOptionBits options = 0;
    ASSERT_EQ(a.client()->clientMemoryForType(krel::sorn::kMemoryTypeMIDIBuffers, &options, &ma), kIOReturnSuccess);
    // The MIDI block comes back with no map options added, readable and writable.
    EXPECT_EQ(options, 0u);
    ASSERT_EQ(b.client()->clientMemoryForType(krel::sorn::kMemoryTypeMIDIBuffers, &options, &mb), kIOReturnSuccess);
    // Its length is fixed at 1491200 bytes for every connection.
    EXPECT_EQ(ma->getLength(), 1491200u);
    EXPECT_EQ(ma->getDirection(), kIODirectionInOut);
    // Both connections see one shared allocation, not a copy each.
    EXPECT_EQ(ma->getBytesNoCopy(), mb->getBytesNoCopy());

    // What a client process maps: the same pages through the allocation's file.
    int fd = -1;
    uint64_t offset = 0, length = 0;
    // Gives the file, offset and length behind the descriptor, which is what a client's mapping
    // would use.
    ASSERT_TRUE(kern::shared_memory_of(mb, fd, offset, length));
    EXPECT_EQ(length, 1491200u);
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
    ASSERT_NE(mapped, MAP_FAILED);
    // The last byte is written through the in-kernel pointer and read back through the mapping,
    // which shows the same pages.
    static_cast<uint8_t*>(ma->getBytesNoCopy())[1491199] = 0x42;
    EXPECT_EQ(static_cast<uint8_t*>(mapped)[1491199], 0x42);
    ::munmap(mapped, length);

    IOMemoryDescriptor* word = nullptr;
    options = kIOMapAnywhere;
    ASSERT_EQ(a.client()->clientMemoryForType(krel::sorn::kMemoryTypeInterfaceReady, &options, &word), kIOReturnSuccess);
    // The ready word is handed out with kIOMapReadOnly added to the caller's options.
    EXPECT_EQ(options, kIOMapAnywhere | kIOMapReadOnly);
    EXPECT_EQ(word->getLength(), 4u);
    EXPECT_EQ(word->getDirection(), kIODirectionIn);
    uint32_t value = 0;
    std::memcpy(&value, word->getBytesNoCopy(), 4);
    // 1 because the fixture left the interface ready.
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(kern::shared_memory_of(word, fd, offset, length));

    IOMemoryDescriptor* none = nullptr;
    // Type 2 is unknown; it is refused and the output stays null.
    EXPECT_EQ(a.client()->clientMemoryForType(2, &options, &none), kIOReturnNoMemory);
    EXPECT_EQ(none, nullptr);
    // Each descriptor returned was released by the test after use.
    for (IOMemoryDescriptor* d : {ma, mb, word})
        d->release();
}

// ---- the notification road ------------------------------------------------------------------------

TEST_F(KextUserClient, DeviceNotificationBitsReachEveryConnectionAndAreFetchedOnce)
{
    Connection a(rig.driver());
    Connection b(rig.driver());
    // Only a registers for events; b never does, yet below it gets its own copy of the
    // notification words.
    ASSERT_EQ(a.register_events(kAllEvents), kIOReturnSuccess);
    bool sent = false;
    // run_sync runs the send on the bus loop and returns its result.
    rig.firewire().bus().loop().run_sync([&] { sent = mixer->send_notification(0x00010000); });
    ASSERT_TRUE(sent);
    // Until the vendor bit was handed out (each device change is announced with event 5).
    for (size_t changes = 1;; ++changes) {
        ASSERT_TRUE(a.port().wait_count(kEventCallbackBase + krel::sorn::kBusNotificationDeviceChanged, changes, kLimit));
        if (rig.read<uint32_t>([](ZelkFireWire& d) { return d.DeviceRecord(0).last_notification; }) == 0x00010000u)
            break;
    }

    const int slot = rig.slot_of(mixer->guid());
    ASSERT_EQ(slot, 0);
    // Each connection keeps its own words. The mixer's own notifications of the last restart
    // (clock accepted) may come along, so the vendor bit is looked for, not the whole word.
    for (Connection* c : {&a, &b}) {
        ioctl::NOTIFICATION_QUADLETS words{};
        ASSERT_EQ(c->get(ioctl::kIoctlGetNotificationQuadlets, words), kIOReturnSuccess);
        EXPECT_EQ(words.quadlets[0] & 0x00010000u, 0x00010000u);
        // Only slot 0 has a device, so the words of slots 1 to 4 are 0.
        for (int s = 1; s < 5; ++s)
            EXPECT_EQ(words.quadlets[s], 0u);
        ASSERT_EQ(c->get(ioctl::kIoctlGetNotificationQuadlets, words), kIOReturnSuccess);
        // Fetching clears the bits for that connection, so the bit is handed out once per
        // connection.
        EXPECT_EQ(words.quadlets[0] & 0x00010000u, 0u) << "a second fetch does not return it again";
    }
}

// ---- the operations behind the selectors -----------------------------------------------------------

TEST_F(KextUserClient, ConfigInfoListsDevicesBySlotWithAllOnesAfterThem)
{
    // Three more mixers join; the later asserts place the fourth in slot 3.
    sim::SornMixer* second = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 2));
    sim::SornMixer* third = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 3));
    sim::SornMixer* fourth = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 4));
    ASSERT_TRUE(rig.wait_settled());
    ASSERT_EQ(rig.slot_of(fourth->guid()), 3);
    // Removing slots 1 and 2 leaves the fourth mixer in slot 3; slots are not compacted.
    rig.unplug(second->guid());
    rig.unplug(third->guid());
    ASSERT_TRUE(rig.wait_settled());

    Connection c(rig.driver());
    ioctl::BUS_CONFIG config{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetConfigInfo, config), kIOReturnSuccess);
    EXPECT_EQ(config.device_count, 2u);
    // Devices are listed at the front in slot order, and idx carries the slot number.
    EXPECT_EQ(config.devices[0].guid64, mixer->guid());
    EXPECT_EQ(config.devices[0].idx, 0u);
    EXPECT_EQ(config.devices[1].guid64, fourth->guid());
    EXPECT_EQ(config.devices[1].idx, 3u);
    for (int i = 2; i < 5; ++i) {
        // Unused entries are filled with all ones for GUID and idx and 0 for state.
        EXPECT_EQ(config.devices[i].guid64, ~0ULL);
        EXPECT_EQ(config.devices[i].idx, ~0U);
        EXPECT_EQ(config.devices[i].state, 0u);
    }
    // The nickname is terminated within its 64 bytes.
    EXPECT_EQ(config.devices[0].nickname[63], '\0');
    EXPECT_STREQ(config.sync_names[krel::sorn::kSyncInternal],
                 rig.read<std::string>([](ZelkFireWire& d) { return std::string(d.ClockSourceName(krel::sorn::kSyncInternal)); }).c_str());
    EXPECT_EQ(config.sync, krel::sorn::kSyncInternal);
    EXPECT_GT(config.tx_channels, 0u);
    EXPECT_GT(config.rx_channels, 0u);

    ioctl::DEVICE_MIDI_INFO midi{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetMIDIInfo, midi), kIOReturnSuccess);
    EXPECT_EQ(midi.count, 2u);
    EXPECT_EQ(midi.devices[1].idx, 3u);
    // The MIDI list marks unused entries with zeroes, unlike the all-ones of the config list.
    EXPECT_EQ(midi.devices[2].guid64, 0u) << "the MIDI list zeroes what it does not list";
}

// A device may declare more MIDI ports than its streams carry (8 per stream, 16 per device and
// direction): the plug-in must be told the ports that exist, or it publishes dead ones.
TEST_F(KextUserClient, MIDIInfoCountsThePortsTheStreamsCarry)
{
    sim::MixerProfile profile = sim::profile_for(sim::Product::zelk_i_mixer);
    const std::vector<std::string> names{"L", "R"};
    // Stream pairs {2, n, names} declare n MIDI ports: 10 is cut to 8, plus 3, giving the 11
    // checked below.
    profile.tx_streams = {{2, 10, names}, {2, 3, names}};                 // 8 + 3
    // 9 and 9 are each cut to 8, plus 4 makes 20, and the device limit brings it to 16.
    profile.rx_streams = {{2, 9, names}, {2, 9, names}, {2, 4, names}};   // 8 + 8 + 4, cut to 16
    // Uses GUID number 7, so it does not collide with the fixture mixer's.
    sim::SornMixer* many = rig.plug(sim::SornMixer::create(profile, sim::make_guid(profile, 7), {}, sim::AudioInput::signal));
    ASSERT_TRUE(rig.wait_settled());

    Connection c(rig.driver());
    ioctl::DEVICE_MIDI_INFO midi{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetMIDIInfo, midi), kIOReturnSuccess);
    // The second listed device is the new mixer, after the fixture mixer in slot 0.
    ASSERT_EQ(midi.count, 2u);
    ASSERT_EQ(midi.devices[1].guid64, many->guid());
    EXPECT_EQ(midi.midi_from_device[1], 11u);
    EXPECT_EQ(midi.midi_to_device[1], 16u);
    const auto& declared = sim::profile_for(sim::Product::zelk_i_mixer);
    EXPECT_EQ(midi.midi_from_device[0], declared.tx_streams[0].midi_ports) << "an ordinary device keeps its count";
}

TEST_F(KextUserClient, TablesCountersLatencyControllerIdAndVendorString)
{
    Connection c(rig.driver());
    ioctl::NICKNAME_TABLE names{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetNicknameTable, names), kIOReturnSuccess);
    EXPECT_EQ(names.entries[0].guid, mixer->guid()); // its own nickname register was entered
    ioctl::DISABLED_DEVICES_TABLE disabled{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetDisabledDevicesTable, disabled), kIOReturnSuccess);
    EXPECT_EQ(disabled.guids[0], 0u);

    ioctl::BUS_ERROR errors;
    // Filled with 0xFF so a zero in reserved1 shows that the call wrote it.
    std::memset(&errors, 0xFF, sizeof(errors));
    ASSERT_EQ(c.get(ioctl::kIoctlGetAudioErrorCount, errors), kIOReturnSuccess);
    EXPECT_EQ(errors.reserved1, 0u);
    uint32_t none = 0;
    // The clear selector takes a zero-size output.
    EXPECT_EQ(c.call(ioctl::kIoctlClearAudioErrorCount, nullptr, 0, nullptr, &none), kIOReturnSuccess);

    uint64_t controller = 0;
    uint32_t size = sizeof(controller);
    uint32_t slot = 0;
    // The request is a 4-byte slot number; the reply is the 8-byte controller id.
    ASSERT_EQ(c.call(ioctl::kIoctlGetBusControllerIdForDevice, &slot, 4, &controller, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 8u);
    // Matches the host controller GUID recorded for slot 0.
    EXPECT_EQ(controller, rig.read<uint64_t>([](ZelkFireWire& d) { return d.DeviceRecord(0).host_controller_guid; }));

    // 12 is the extra input latency and 34 the extra output latency.
    ASSERT_EQ(c.set(ioctl::kIoctlAddToReportedLatency, ioctl::REPORTED_LATENCY{12, 34}), kIOReturnSuccess);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.InputExtraLatency(); }), 12u);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.OutputExtraLatency(); }), 34u);

    ioctl::VENDOR_VERSION_STR text{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetVendorVersionStr, text), kIOReturnSuccess);
    EXPECT_STREQ(text.text, "Zelk FireWire 4.1.0.14624");

    uint32_t flag = 9;
    // Starts at 9 so a skipped write would show. Reading also clears the flag, so the second read
    // gives 0.
    ASSERT_EQ(c.get(ioctl::kIoctlGetAndClearDriverSettingsFlag, flag), kIOReturnSuccess);
    EXPECT_EQ(flag, 1u);
    ASSERT_EQ(c.get(ioctl::kIoctlGetAndClearDriverSettingsFlag, flag), kIOReturnSuccess);
    EXPECT_EQ(flag, 0u);
}

TEST_F(KextUserClient, CurrentClockParamReadsLiveRegistersAndZeroesForAFreeSlot)
{
    Connection c(rig.driver());
    ioctl::DEVICE_CLOCK clock;
    // 0xAA fill, so any field the call leaves unwritten would fail a comparison.
    std::memset(&clock, 0xAA, sizeof(clock));
    uint32_t size = sizeof(clock);
    uint32_t slot = 0;
    ASSERT_EQ(c.call(ioctl::kIoctlGetCurrentClockParam, &slot, 4, &clock, &size), kIOReturnSuccess);
    // The reply is 24 bytes.
    EXPECT_EQ(size, 24u);
    EXPECT_EQ(clock.idx, 0u);
    // Read from the mixer's live sample-rate register, not from a stored copy.
    EXPECT_EQ(clock.sample_rate, mixer->registers().quadlet(sim::layout::global(sim::sorn::GlobalRegister::sample_rate)));
    EXPECT_LE(clock.tx_locked[0], 1u);
    EXPECT_EQ(clock.tx_locked[1], 0u) << "the mixer has one transmit stream";

    // A free slot and a slot above 4 report nothing: the whole reply is zero, not stale bytes.
    for (uint32_t s : {3u, 7u}) {
        std::memset(&clock, 0xAA, sizeof(clock));
        size = sizeof(clock);
        ASSERT_EQ(c.call(ioctl::kIoctlGetCurrentClockParam, &s, 4, &clock, &size), kIOReturnSuccess);
        const ioctl::DEVICE_CLOCK zero{};
        EXPECT_EQ(std::memcmp(&clock, &zero, sizeof(clock)), 0) << s;
    }
}

TEST_F(KextUserClient, SetNickNameStoresTheNameAndZeroesUnlistedEntries)
{
    Connection c(rig.driver());
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    ioctl::DEVICE_NICKNAME request{};
    request.idx = 0;
    // The request is filled with 64 'n' bytes and no terminator.
    std::memset(request.nickname, 'n', sizeof(request.nickname)); // no terminator
    ioctl::DEVICE_NICKNAME reply;
    std::memset(&reply, 0xAA, sizeof(reply));
    uint32_t size = sizeof(reply);
    ASSERT_EQ(c.call(ioctl::kIoctlSetNickName, &request, sizeof(request), &reply, &size), kIOReturnSuccess);
    // The reply is the 512-byte device list.
    EXPECT_EQ(size, 512u);
    EXPECT_EQ(reply.count, 1u);
    // The name is cut to 63 characters and terminated.
    EXPECT_EQ(std::string(reply.devices[0].nickname), std::string(63, 'n'));
    const krel::sorn::DEVICE_INFO zero{};
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(std::memcmp(&reply.devices[i], &zero, sizeof(zero)), 0) << i;
    // Events 5 and 3, then, the interface being ready, 4 and 5; no restart.
    EXPECT_EQ(c.port().events(), (std::vector<BUS_NOTIFICATION>{
                                     krel::sorn::kBusNotificationInterfaceReady, krel::sorn::kBusNotificationDeviceChanged,
                                     krel::sorn::kBusNotificationConfigChanged, krel::sorn::kBusNotificationInterfaceReady,
                                     krel::sorn::kBusNotificationDeviceChanged}));
    EXPECT_EQ(rig.driver()->InterfaceReady(), 1u);
    // The new nickname ends without a restart still pending.
    EXPECT_FALSE(rig.read<bool>([](ZelkFireWire& d) { return d.RestartPending(); }));
}

// A free slot's GUID is 0, the tables' free marker: naming or disabling it is refused and changes
// nothing, neither a table nor the interface-ready word, and sends no event.
TEST_F(KextUserClient, NamingOrDisablingAFreeSlotAnswersNoDeviceAndChangesNothing)
{
    Connection c(rig.driver());
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    const size_t events = c.port().events().size();
    // Only slot 0 holds a device, so slot 3 is free.
    const uint32_t free_slot = 3;

    ioctl::DEVICE_NICKNAME request{};
    request.idx = free_slot;
    std::strcpy(request.nickname, "nobody");
    ioctl::DEVICE_NICKNAME reply{};
    uint32_t size = sizeof(reply);
    // The name is not stored.
    EXPECT_EQ(c.call(ioctl::kIoctlSetNickName, &request, sizeof(request), &reply, &size), kIOReturnNoDevice);
    // Both disabling and enabling a free slot are refused.
    for (uint32_t state : {uint32_t(krel::sorn::kDeviceStateDisabled), uint32_t(krel::sorn::kDeviceStateNormal)})
        EXPECT_EQ(c.set(ioctl::kIoctlSetDeviceState, ioctl::DEVICE_SET_STATE{state, free_slot}), kIOReturnNoDevice);

    ioctl::DISABLED_DEVICES_TABLE disabled{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetDisabledDevicesTable, disabled), kIOReturnSuccess);
    for (uint64_t guid : disabled.guids)
        EXPECT_EQ(guid, 0u);
    EXPECT_EQ(rig.driver()->InterfaceReady(), 1u);
    EXPECT_FALSE(rig.read<bool>([](ZelkFireWire& d) { return d.RestartPending(); }));
    EXPECT_EQ(c.port().events().size(), events);
    ioctl::NICKNAME_TABLE names{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetNicknameTable, names), kIOReturnSuccess);
    for (const ioctl::NICKNAME_ENTRY& entry : names.entries)
        EXPECT_NE(std::string(entry.nickname, strnlen(entry.nickname, sizeof(entry.nickname))), "nobody");
}

TEST_F(KextUserClient, DisablingTwiceChangesTheTableOnce)
{
    // A second device keeps streaming possible while the first is disabled.
    sim::SornMixer* other = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 2));
    ASSERT_TRUE(rig.wait_settled());
    // The second mixer takes slot 1.
    ASSERT_EQ(rig.slot_of(other->guid()), 1);
    Connection c(rig.driver());
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    // Disabling a present device drops the ready word at once and starts a restart.
    ASSERT_EQ(c.set(ioctl::kIoctlSetDeviceState, ioctl::DEVICE_SET_STATE{krel::sorn::kDeviceStateDisabled, 1}), kIOReturnSuccess);
    EXPECT_EQ(rig.driver()->InterfaceReady(), 0u);
    ASSERT_TRUE(WaitRestart(c, 1));
    // The restart may be seen before the record shows the new state, so this waits for it
    // separately.
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceRecord(1).state == krel::sorn::kDeviceStateDisabled; }));
    ASSERT_TRUE(rig.wait_settled());
    ioctl::DISABLED_DEVICES_TABLE disabled{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetDisabledDevicesTable, disabled), kIOReturnSuccess);
    // The disabled table now starts with the second mixer's GUID.
    EXPECT_EQ(disabled.guids[0], other->guid());

    // Again: the word drops and event 3 goes out, but no restart raises it again.
    const size_t config = c.port().count_event(krel::sorn::kBusNotificationConfigChanged);
    ASSERT_EQ(c.set(ioctl::kIoctlSetDeviceState, ioctl::DEVICE_SET_STATE{krel::sorn::kDeviceStateDisabled, 1}), kIOReturnSuccess);
    // Exactly one more config-changed event for the repeated disable.
    EXPECT_EQ(c.port().count_event(krel::sorn::kBusNotificationConfigChanged), config + 1);
    EXPECT_EQ(rig.driver()->InterfaceReady(), 0u);
    EXPECT_FALSE(rig.read<bool>([](ZelkFireWire& d) { return d.RestartPending(); }));

    // Enabling takes it out of the table and restarts.
    const size_t ready = c.port().count_event(krel::sorn::kBusNotificationInterfaceReady);
    // Enabling goes through a full restart, unlike the repeated disable.
    ASSERT_EQ(c.set(ioctl::kIoctlSetDeviceState, ioctl::DEVICE_SET_STATE{krel::sorn::kDeviceStateNormal, 1}), kIOReturnSuccess);
    ASSERT_TRUE(WaitRestart(c, ready));
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceRecord(1).state == krel::sorn::kDeviceStateNormal; }));
    ASSERT_EQ(c.get(ioctl::kIoctlGetDisabledDevicesTable, disabled), kIOReturnSuccess);
    // Its table entry is back to 0, the free marker.
    EXPECT_EQ(disabled.guids[0], 0u);
}

TEST_F(KextUserClient, RestoreTakesBoundedNamesAndRestartsForANewNickname)
{
    Connection c(rig.driver());
    ASSERT_EQ(c.register_events(kAllEvents), kIOReturnSuccess);
    // Every setting but the nicknames is copied from the driver's current requested values, so
    // only the names differ.
    ioctl::DRIVER_RESTORE_SETTINGS settings{};
    settings.version = krel::sorn::kIoctlAPIVersion;
    settings.op_mode = 1;
    settings.master = rig.read<uint64_t>([](ZelkFireWire& d) { return d.RequestedMasterGuid(); });
    settings.sync = rig.read<uint32_t>([](ZelkFireWire& d) { return d.RequestedSync(); });
    settings.clock = rig.read<uint32_t>([](ZelkFireWire& d) { return d.RequestedClock(); });
    settings.nicknames.entries[0].guid = mixer->guid();
    std::memset(settings.nicknames.entries[0].nickname, 'r', 64); // no terminator
    // GUID 77 is no present device; its name is still stored, as the check at 784 shows.
    settings.nicknames.entries[1].guid = 77;
    std::memset(settings.nicknames.entries[1].nickname, 'x', 64);

    ASSERT_EQ(c.set(ioctl::kIoctlRestoreDriverSettings, settings), kIOReturnSuccess);
    // The restore sent device-changed and config-changed after the registration's ready, within
    // the call.
    EXPECT_EQ(c.port().events(), (std::vector<BUS_NOTIFICATION>{krel::sorn::kBusNotificationInterfaceReady,
                                                               krel::sorn::kBusNotificationDeviceChanged,
                                                               krel::sorn::kBusNotificationConfigChanged}));
    ASSERT_TRUE(WaitRestart(c, 1));

    ioctl::NICKNAME_TABLE names{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetNicknameTable, names), kIOReturnSuccess);
    // 64 unterminated bytes become 63 characters plus a terminator.
    EXPECT_EQ(std::string(names.entries[0].nickname), std::string(63, 'r'));
    EXPECT_EQ(std::string(names.entries[1].nickname), std::string(63, 'x'));
    ioctl::BUS_CONFIG config{};
    ASSERT_EQ(c.get(ioctl::kIoctlGetConfigInfo, config), kIOReturnSuccess);
    // The configuration's device entry shows the restored nickname too.
    EXPECT_EQ(std::string(config.devices[0].nickname), std::string(63, 'r'));

    // The same settings again change nothing: no events, no restart.
    ASSERT_TRUE(rig.wait_settled());
    const size_t seen = c.port().count_event(krel::sorn::kBusNotificationConfigChanged);
    // An identical restore is a no-op: no events, and the interface stays ready.
    ASSERT_EQ(c.set(ioctl::kIoctlRestoreDriverSettings, settings), kIOReturnSuccess);
    EXPECT_EQ(c.port().count_event(krel::sorn::kBusNotificationConfigChanged), seen);
    EXPECT_EQ(rig.driver()->InterfaceReady(), 1u);
}

TEST_F(KextUserClient, AsyncReadAndWriteReachTheDeviceRegisters)
{
    Connection c(rig.driver());
    // Write a nickname (quadlets in host order), then read it back with a 24-byte reply.
    const uint32_t nickname = 0xE0000000 + rig.read<uint32_t>([](ZelkFireWire& d) { return d.DeviceRecord(0).section_table[0] * 4; })
        + kSORN_GLOBAL_NICKNAME;
    uint8_t request[24] = {};
    PutU32(request, 0x0001FFFF); // only the low 16 bits are the address high
    PutU32(request + 4, nickname);
    // 8 bytes, the two data quadlets that follow the header.
    PutU32(request + 8, 8);
    PutU32(request + 12, 0);
    PutU32(request + 16, 0x61626364);
    PutU32(request + 20, 0x65666768);
    uint32_t none = 0;
    // The write request is 24 bytes: the 16-byte header plus the two data quadlets.
    ASSERT_EQ(c.call(ioctl::kIoctlAsyncWrite, request, sizeof(request), nullptr, &none), kIOReturnSuccess);

    uint8_t reply[24];
    std::memset(reply, 0xAA, sizeof(reply));
    uint32_t size = sizeof(reply);
    // The read sends only the first 20 bytes of the same request. It asks for the same 8 bytes,
    // and the reply is 24 bytes.
    ASSERT_EQ(c.call(ioctl::kIoctlAsyncRead, request, 20, reply, &size), kIOReturnSuccess);
    EXPECT_EQ(size, 24u);
    // The reply starts with a copy of the header.
    EXPECT_EQ(std::memcmp(reply, request, 16), 0);
    // The data read back equals what was written.
    EXPECT_EQ(std::memcmp(reply + 16, request + 16, 8), 0);
}

// ---- MIDI -----------------------------------------------------------------------------------------

// The driver's MIDI flag stays set while any connection has its MIDI event set: a client that
// clears its event or closes (a one-shot MIDI command ending) does not stop another's input.
TEST_F(KextUserClient, MIDIEventsGoToEnabledConnectionsAndTheFlagStaysWhileOneWantsThem)
{
    Connection a(rig.driver());
    Connection b(rig.driver());
    ASSERT_EQ(a.set_midi(true), kIOReturnSuccess);
    ASSERT_EQ(b.set_midi(true), kIOReturnSuccess);
    // Enabling is per connection, not counted per call: one later disable of b clears b's
    // interest.
    ASSERT_EQ(b.set_midi(true), kIOReturnSuccess); // set again: still one connection
    EXPECT_TRUE(rig.driver()->MIDIEnabled());
    // Each connection with MIDI enabled gets one kMIDICallback per call.
    rig.driver()->NotifyMIDIDataReceived();
    EXPECT_EQ(a.port().count(kMIDICallback), 1u);
    EXPECT_EQ(b.port().count(kMIDICallback), 1u);

    ASSERT_EQ(b.set_midi(false), kIOReturnSuccess);
    EXPECT_TRUE(rig.driver()->MIDIEnabled()) << "a still wants MIDI";
    rig.driver()->NotifyMIDIDataReceived();
    EXPECT_EQ(a.port().count(kMIDICallback), 2u);
    // b got nothing after turning its MIDI off.
    EXPECT_EQ(b.port().count(kMIDICallback), 1u);

    ASSERT_EQ(b.set_midi(true), kIOReturnSuccess);
    // Closing a removes its interest, the same as a disable.
    a.close();
    EXPECT_TRUE(rig.driver()->MIDIEnabled()) << "b still wants MIDI";
    ASSERT_EQ(b.set_midi(false), kIOReturnSuccess);
    // The flag drops only when no connection wants MIDI.
    EXPECT_FALSE(rig.driver()->MIDIEnabled());
}

TEST_F(KextUserClient, TheIsochronousPathNotifiesSafelyWhileConnectionsComeAndGo)
{
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};
    ZelkFireWire* driver = rig.driver();
    // Stands in for the isochronous path, calling the notifier as fast as it can while connections
    // open and close.
    std::thread isoch([&] {
        while (!stop) {
            driver->NotifyMIDIDataReceived();
            ++rounds;
        }
    });
    size_t delivered = 0;
    // 40 connections are opened and closed in turn.
    for (int i = 0; i < 40; ++i) {
        Connection c(driver);
        ASSERT_EQ(c.set_midi(true), kIOReturnSuccess);
        const uint64_t seen = rounds.load();
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        // Waits until the notifier has run at least two more rounds since enabling, so it overlaps
        // with the live connection; kLimit bounds the wait.
        while (rounds.load() < seen + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        c.close();
        // The count is read after close and includes whatever arrived before the close.
        delivered += c.port().count(kMIDICallback);
    }
    stop = true;
    isoch.join();
    // At least one callback reached a connection over the 40 rounds.
    EXPECT_GT(delivered, 0u);
    // All 40 closed clients have finished terminating before the rig goes away.
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
}

} // namespace
} // namespace kexttest
