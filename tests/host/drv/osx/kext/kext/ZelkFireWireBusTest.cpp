// The driver against simulated mixers on the simulated bus, with the log service present and no
// settings daemon at start: arrival, ownership, refusal, removal, bus reset, another host,
// nonsense registers, a full table, foreign notification writes, the daemon wake-up.

#include "DriverRig.h"

#include <IOKit/IOLib.h>
#include <kern/Registry.h>

#include <logservice/PWBDriverLogService.h>
#include <settingsd/SettingsDaemonListener.h>
#include <sim/mixer/RegisterLayout.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "PWB_DriverLib.h"
#include "SornInterfaceDevice.h"

namespace kexttest {
namespace {

// Process-wide neighbours: the kernel-log capture and the driver log service exist before the
// driver starts; the settings daemon's path names a socket nobody listens on.
class Neighbours : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A directory per process id keeps concurrent runs of this binary apart. No socket is
        // created at this path, so the settings daemon's path leads nowhere.
        m_dir = std::filesystem::temp_directory_path() / ("kext-bus-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        ::setenv("ZELKFW_SETTINGSD_SOCKET", (m_dir / "absent.sock").c_str(), 1);
        // The capture exists before the driver writes its first line, and stderr logging is
        // switched off.
        log = std::make_unique<kern::LogCapture>();
        kern::set_log_to_stderr(false);
        service = zelk::sim::PWBDriverLogService::create();
        // Every category except trace and detail is enabled, so error records reach
        // NewDeviceErrors without the finer-grained ones.
        service->standard().set_enable_flags(0xFFFFFFFF & ~(kPWBCatTrace | kPWBCatDetail));
    }
    void TearDown() override
    {
        // Errors from the removal are ignored, so tear-down cannot fail the run.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::filesystem::path dir() const { return m_dir; }

    std::unique_ptr<kern::LogCapture> log;
    zelk::sim::PWBDriverLogService* service = nullptr; // lives as long as the process

private:
    std::filesystem::path m_dir;
};

// gtest takes ownership of the environment and runs its SetUp before the first test, so log and
// service are set before any KextBus fixture is built.
Neighbours* const gNeighbours = static_cast<Neighbours*>(::testing::AddGlobalTestEnvironment(new Neighbours));

std::string ConnectedLine(const char* name, uint64_t guid)
{
    char line[160];
    // %llx prints the GUID in lower-case hex with no leading zeros; the whole text must match the
    // driver's line exactly.
    std::snprintf(line, sizeof(line), "ZelkFireWireAudio: %s guid:%llx connected.", name,
                  static_cast<unsigned long long>(guid));
    return line;
}

uint32_t State(DriverRig& rig, uint32_t slot)
{
    // The read runs under the work loop's gate, as every driver read in these tests does.
    return rig.read<uint32_t>([slot](ZelkFireWire& d) { return d.DeviceRecord(slot).state; });
}

// Error records of the population and unit-driver files logged since the last call.
size_t NewDeviceErrors()
{
    size_t n = 0;
    for (const auto& record : gNeighbours->service->standard().read_new()) {
        // The logging file is the message id shifted right by 13. read_new returns only records
        // not yet read, so each call consumes them.
        uint32_t file = record.message_id >> 13;
        if ((record.category & kPWBCatError) && (file == kPWBFileSornInterfaceDevice_X || file == kPWBFileSorn1394AudioDevice))
            ++n;
    }
    return n;
}

class KextBus : public ::testing::Test {
protected:
    // The log holds what this test's driver object wrote, from its start on.
    bool m_logCleared = (gNeighbours->log->clear(), true);
    DriverRig rig;
};

TEST_F(KextBus, TwoMixersArriveAreOwnedAndListed)
{
    sim::SornMixer* zelk = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 1));
    sim::SornMixer* quennet = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 2));
    ASSERT_TRUE(rig.wait_settled());

    std::string banner(kZelkFireWireBanner);
    // The banner is searched without its last character. A count of 1 shows the driver started
    // once since the clear.
    banner.pop_back();
    EXPECT_EQ(gNeighbours->log->count(banner), 1u);
    EXPECT_TRUE(gNeighbours->log->contains(ConnectedLine("TARV Technologies Inc. Zelk-i Mixer", zelk->guid())));
    EXPECT_TRUE(gNeighbours->log->contains(ConnectedLine("TARV Technologies Inc. Zelk Quennet", quennet->guid())));

    // Slots follow arrival order: the first mixer plugged takes slot 0 and the second takes slot
    // 1.
    ASSERT_EQ(rig.slot_of(zelk->guid()), 0);
    ASSERT_EQ(rig.slot_of(quennet->guid()), 1);
    EXPECT_EQ(State(rig, 0), krel::sorn::kDeviceStateNormal);
    EXPECT_EQ(State(rig, 1), krel::sorn::kDeviceStateNormal);

    // Each owner register holds this host's node id and the notification address of its slot.
    const uint16_t host = rig.firewire().bus().topology().local_node_id;
    for (auto [mixer, slot] : {std::pair{zelk, 0u}, std::pair{quennet, 1u}}) {
        uint64_t owner = rig.owner(mixer);
        EXPECT_EQ(owner, rig.expected_owner(slot));
        // The top 16 bits are the host's node id; the full value, address included, is checked
        // against expected_owner.
        EXPECT_EQ(owner >> 48, host);
    }

    krel::sorn::DEVICE_INFO list[krel::sorn::kKREL_SORN_DEVICES] = {};
    uint32_t count = rig.read<uint32_t>([&](ZelkFireWire& d) {
        uint32_t n = 0;
        // GetDeviceInfo reports the device count through its first argument and the device records
        // in list.
        d.GetDeviceInfo(&n, list);
        return n;
    });
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(list[0].guid64, zelk->guid());
    EXPECT_EQ(list[0].idx, 0u);
    EXPECT_EQ(list[1].guid64, quennet->guid());
    EXPECT_EQ(list[1].state, krel::sorn::kDeviceStateNormal);
    EXPECT_GE(rig.recorder().count(krel::sorn::kBusNotificationDeviceArrival), 1u);
    // The first unit's names became the audio device's name.
    EXPECT_STREQ(rig.read<const char*>([](ZelkFireWire& d) { return d.AudioDeviceName(); }), "Zelk FireWire");
}

TEST_F(KextBus, UnsupportedGuidIsRefusedWithItsLine)
{
    auto mixer = sim::make_mixer(sim::Product::unsupported, 3);
    const uint64_t guid = mixer->guid();
    // plug returns once the registry has refused the unit, so the log line and the empty table can
    // be checked without waiting.
    rig.plug(std::move(mixer));
    char line[128];
    std::snprintf(line, sizeof(line), "ZelkFireWireAudio: unsupported device guid:%llx connected.",
                  static_cast<unsigned long long>(guid));
    EXPECT_TRUE(gNeighbours->log->contains(line));
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.DeviceCount(); }), 0u);
    EXPECT_EQ(rig.slot_of(guid), -1);
}

TEST_F(KextBus, UnplugFreesTheSlotAndTheNextDeviceTakesIt)
{
    sim::SornMixer* first = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 4));
    sim::SornMixer* second = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 5));
    ASSERT_TRUE(rig.wait_settled());
    const uint64_t firstGuid = first->guid();

    rig.unplug(firstGuid);
    // The freed slot keeps a record with a null unit and Removed state; the second mixer stays in
    // slot 1 rather than moving down.
    EXPECT_EQ(rig.read<bool>([](ZelkFireWire& d) { return d.DeviceRecord(0).unit == nullptr; }), true);
    EXPECT_EQ(State(rig, 0), krel::sorn::kDeviceStateRemoved);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.DeviceCount(); }), 1u);
    EXPECT_EQ(rig.slot_of(second->guid()), 1);
    EXPECT_EQ(rig.recorder().count(krel::sorn::kBusNotificationDeviceRemoval), 1u);
    ASSERT_TRUE(rig.wait_settled());

    sim::SornMixer* third = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 6));
    // The new mixer takes the freed slot 0 rather than slot 2.
    EXPECT_EQ(rig.slot_of(third->guid()), 0);
    ASSERT_TRUE(rig.wait_settled());
    EXPECT_EQ(rig.owner(third), rig.expected_owner(0));
}

TEST_F(KextBus, TheFirstArrivalAfterTheLastRemovalClearsInterfaceReady)
{
    sim::SornMixer* mixer = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 7));
    ASSERT_TRUE(rig.wait_settled());
    rig.unplug(mixer->guid());
    // With no device left, the interface still reads ready. The next arrival clears it to 0 until
    // its restart ends.
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.InterfaceReady(); }), 1u);
    rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 8));
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.InterfaceReady(); }), 0u);
    EXPECT_TRUE(rig.wait_settled());
}

TEST_F(KextBus, BusResetClaimsOwnershipAgainAtAFreshAddress)
{
    sim::SornMixer* mixer = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 9));
    ASSERT_TRUE(rig.wait_settled());
    const uint64_t before = rig.expected_owner(0);
    ASSERT_EQ(rig.owner(mixer), before);

    rig.bus_reset();
    EXPECT_EQ(rig.recorder().count(krel::sorn::kBusNotificationBusReset), 1u);
    ASSERT_TRUE(rig.wait_settled());
    const uint64_t after = rig.expected_owner(0);
    // Only the low 48 bits, the notification address, must change; the node id above them may stay
    // the same across the reset.
    EXPECT_NE(after & 0xFFFFFFFFFFFFULL, before & 0xFFFFFFFFFFFFULL);
    EXPECT_EQ(rig.owner(mixer), after);
    EXPECT_EQ(State(rig, 0), krel::sorn::kDeviceStateNormal);
}

TEST_F(KextBus, ADeviceOwnedByAnotherHostStaysLockedUntilAClaimSucceeds)
{
    sim::MixerKnobs knobs;
    knobs.owned_by_other_host = true;
    sim::SornMixer* mixer = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 10, knobs));
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceRecord(0).state == krel::sorn::kDeviceStateLockedByOtherHost; }));

    // Later restarts re-read the device in the same generation: it must not turn normal.
    ASSERT_TRUE(rig.wait_restarts(2));
    EXPECT_EQ(State(rig, 0), krel::sorn::kDeviceStateLockedByOtherHost);
    EXPECT_EQ(rig.owner(mixer), sim::kOtherHostOwner);

    // The other host lets go: the next claim succeeds.
    rig.firewire().bus().loop().run_sync([&] {
        // The register is changed on the bus loop through run_sync, not from the test thread.
        // Writing kOwnerNone is the other host letting go.
        mixer->registers().set_octlet(sim::layout::global(sim::sorn::GlobalRegister::owner), sim::sorn::kOwnerNone);
    });
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceRecord(0).state == krel::sorn::kDeviceStateNormal; }));
    EXPECT_EQ(rig.owner(mixer), rig.expected_owner(0));
}

struct NonsenseCase {
    const char* name;
    void (*set)(sim::MixerKnobs&);
    bool globalSection; // the restart finds no usable device and keeps retrying
};

class KextNonsense : public KextBus, public ::testing::WithParamInterface<NonsenseCase> {};

TEST_P(KextNonsense, PutsTheDeviceInErrorWithALogLine)
{
    // Reads and drops error records left from earlier tests, so the count at the end covers only
    // this mixer.
    NewDeviceErrors();
    sim::MixerKnobs knobs;
    GetParam().set(knobs);
    rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 11, knobs));
    ASSERT_TRUE(rig.wait_until([](ZelkFireWire& d) { return d.DeviceRecord(0).state == krel::sorn::kDeviceStateError; }));
    // A bad global section means the driver never settles, so the test waits for two restarts to
    // end instead.
    if (GetParam().globalSection)
        ASSERT_TRUE(rig.wait_restarts(2));
    else
        ASSERT_TRUE(rig.wait_settled());
    EXPECT_EQ(State(rig, 0), krel::sorn::kDeviceStateError);
    EXPECT_GE(NewDeviceErrors(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, KextNonsense,
    ::testing::Values(
        NonsenseCase{"GlobalPastWindow", [](sim::MixerKnobs& k) { k.section_past_window = sim::SectionPastWindow::global; }, true},
        NonsenseCase{"TxPastWindow", [](sim::MixerKnobs& k) { k.section_past_window = sim::SectionPastWindow::tx; }, false},
        NonsenseCase{"RxPastWindow", [](sim::MixerKnobs& k) { k.section_past_window = sim::SectionPastWindow::rx; }, false},
        NonsenseCase{"ThreeTxStreams", [](sim::MixerKnobs& k) { k.tx_count_three = true; }, false},
        NonsenseCase{"FiveRxStreams", [](sim::MixerKnobs& k) { k.rx_count_five = true; }, false},
        NonsenseCase{"LongChannelName", [](sim::MixerKnobs& k) { k.long_channel_name = true; }, false},
        // 65 channels named by fewer names: the unnamed rest runs into a name of 32 characters.
        NonsenseCase{"ChannelsAboveTheNameTable", [](sim::MixerKnobs& k) { k.counts_above_tables = true; }, false}),
    [](const ::testing::TestParamInfo<NonsenseCase>& info) { return std::string(info.param.name); });

TEST_F(KextBus, ASixthUnitIsRefusedAndTheOtherFiveStayUntouched)
{
    // Serials 20 to 24 fill five slots; the sixth mixer then finds none free.
    for (uint32_t serial = 20; serial < 25; ++serial)
        rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, serial));
    ASSERT_TRUE(rig.wait_settled());
    const size_t arrivalsBefore = rig.recorder().count(krel::sorn::kBusNotificationDeviceArrival);

    // Plugging resets the bus, so the five are re-read and claimed again; the refused unit
    // must not keep them from it.
    sim::SornMixer* sixth = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 25));
    // slot_of gives -1 for a GUID held in no slot, and the device count stays at five.
    EXPECT_EQ(rig.slot_of(sixth->guid()), -1);
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.DeviceCount(); }), 5u);
    ASSERT_TRUE(rig.wait_settled());
    for (uint32_t slot = 0; slot < 5; ++slot)
        EXPECT_EQ(State(rig, slot), krel::sorn::kDeviceStateNormal);
    // The refused unit is never claimed, so its owner register stays kOwnerNone, and no arrival
    // event is sent for it.
    EXPECT_EQ(rig.owner(sixth), sim::sorn::kOwnerNone);
    EXPECT_EQ(rig.recorder().count(krel::sorn::kBusNotificationDeviceArrival), arrivalsBefore);
}

TEST_F(KextBus, AFreeSlotAnswersNoDevice)
{
    // The slot index goes through runAction's void* argument. Slot 3 is in the table but empty,
    // giving kIOReturnNoDevice; slot 5 is past the last slot, giving kIOReturnBadArgument.
    EXPECT_EQ(rig.driver()->getWorkLoop()->runAction(ZelkFireWire::RemoveDevAction, rig.driver(), reinterpret_cast<void*>(3)),
              kIOReturnNoDevice);
    EXPECT_EQ(rig.driver()->getWorkLoop()->runAction(ZelkFireWire::RemoveDevAction, rig.driver(), reinterpret_cast<void*>(5)),
              kIOReturnBadArgument);
}

TEST_F(KextBus, NotificationWritesAreTakenOnlyFromTheDevicesOwnNode)
{
    sim::SornMixer* device = rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 30));
    sim::SornMixer* other = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 31));
    ASSERT_TRUE(rig.wait_settled());
    const size_t configBefore = rig.recorder().count(krel::sorn::kBusNotificationConfigChanged);

    // The other mixer writes into the first device's notification address.
    const uint64_t firstAddress = rig.expected_owner(0);
    bool sent = false;
    rig.firewire().bus().loop().run_sync([&] {
        // Pointing the other mixer's owner register at slot 0's address makes its notification
        // land where slot 0's device writes, but from a different node.
        other->registers().set_octlet(sim::layout::global(sim::sorn::GlobalRegister::owner), firstAddress);
        sent = other->send_notification(0x00020001);
    });
    ASSERT_TRUE(sent);
    // The device itself writes a vendor bit; it comes through, after the foreign write.
    rig.firewire().bus().loop().run_sync([&] { sent = device->send_notification(0x00010000); });
    ASSERT_TRUE(sent);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    // The device's own bit was sent after the foreign write, so once it shows up the foreign write
    // has already been handled. Each wait_beyond returns on the next event or after 100 ms.
    while (!(rig.recorder().bits(0) & 0x00010000) && std::chrono::steady_clock::now() < deadline)
        rig.recorder().wait_beyond(rig.recorder().total(), 100ms);

    EXPECT_EQ(rig.recorder().bits(0) & 0x00010000u, 0x00010000u);
    // None of the foreign bits reached slot 0, no config change was reported and no restart was
    // requested.
    EXPECT_EQ(rig.recorder().bits(0) & 0x00020001u, 0u);
    EXPECT_EQ(rig.recorder().count(krel::sorn::kBusNotificationConfigChanged), configBefore);
    EXPECT_FALSE(rig.read<bool>([](ZelkFireWire& d) { return d.RestartPending(); }));
}

TEST_F(KextBus, TheSettingsDaemonIsWokenOnceAfterARequestedRestart)
{
    rig.plug(sim::make_mixer(sim::Product::zelk_i_mixer, 40));
    ASSERT_TRUE(rig.wait_settled());

    int error = 0;
    const std::string path = (gNeighbours->dir() / "settingsd.sock").string();
    auto daemon = zelk::sim::SettingsDaemonListener::create(path, error);
    // error holds the listener's failure code and is printed if creation fails.
    ASSERT_TRUE(daemon) << error;
    ::setenv("ZELKFW_SETTINGSD_SOCKET", path.c_str(), 1);

    // A settings change asks for the wake-up; a notification's later request must not undo it.
    OnWorkLoop(rig.driver(), [&] {
        // Both requests are made under one hold of the gate. The second, made without a wake-up,
        // comes before the restart runs and must not cancel the first one's wake-up.
        rig.driver()->RequestStreamingRestart(true);
        rig.driver()->RequestStreamingRestart(false);
    });
    ASSERT_TRUE(rig.wait_restarts(1));
    ASSERT_TRUE(rig.wait_settled());
    // Exactly one connection shows the daemon was woken for that restart once the driver settled.
    EXPECT_TRUE(daemon->wait_for_connections(1, kLimit));

    // A restart nobody asked a wake-up for wakes nobody.
    OnWorkLoop(rig.driver(), [&] { rig.driver()->RequestStreamingRestart(false); });
    ASSERT_TRUE(rig.wait_restarts(1));
    EXPECT_EQ(daemon->connections(), 1u);
    ::setenv("ZELKFW_SETTINGSD_SOCKET", (gNeighbours->dir() / "absent.sock").c_str(), 1);
}

} // namespace
} // namespace kexttest
