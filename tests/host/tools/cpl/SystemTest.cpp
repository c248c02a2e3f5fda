// The kit's system object in a test process against the driver in the kernel host: it finds the
// driver, opens its bus, mirrors the bus and every device, follows mixers coming and going, bus
// resets and the driver itself going away and coming back, and its listeners hear every change
// on the notification thread. Settings and nicknames set through the kit reach the driver (and
// the mixer's register) and come back as updates.

#include "KitKernel.h"
#include "KitRecorders.h"

#include <IOKit/ZelkIOKitTesting.h>
#include <krel_sorn_pal.h>
#include <sim/mixer/RegisterLayout.h>
#include <sim/mixer/SornMixer.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace kit_test {

recorder_logs& logs()
{
    static recorder_logs instance;
    return instance;
}

namespace {

using krel::sorn::reference;

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every kit exception is written out, so that a failing test shows where it came from.
        static const std::string all[] = { "*", "" };
        krel::exception::base::set_trace_names(all);
        krel::exception::base::set_trace_sink([](const std::string& text) { std::fprintf(stderr, "kit: %s\n", text.c_str()); });
        logs().bus.clear();
        logs().system.clear();
        logs().open_failure = nullptr;
        logs().after_ready_set = nullptr;
        std::string error;
        m_kernel = KitKernel::start(error);
        ASSERT_TRUE(m_kernel) << error;
    }
    void TearDown() override
    {
        if (m_system) {
            m_system->close();
            m_system._release();
        }
        if (m_other) {
            m_other->close();
            m_other._release();
        }
        m_kernel.reset();
        logs().open_failure = nullptr;
        logs().after_ready_set = nullptr;
        ZelkIOKitClearInjections();
    }

    void create() { m_system = krel::sorn::system<event_bus>::static_create<recording_system>(); }

    reference<event_bus> only_bus()
    {
        auto buses = m_system->buses();
        return buses.size() == 1 ? buses.front() : reference<event_bus>();
    }

    // The bus has these devices, every one opened, and the driver is done configuring them: the
    // kit has heard interface-ready at least once after making the bus (whose creation set the
    // flag once itself).
    bool settled(const reference<event_bus>& bus, std::size_t devices)
    {
        return wait_until([&] {
            return logs().bus.count("ready_set") >= 2 && bus->devices().size() == devices && bus->is_ready()
                && bus->master() != 0 && bus->master() != ~0ull;
        });
    }

    // One Zelk-i mixer plugged, the system made and settled on it: the mixer, its bus and device.
    void settle_on_one_mixer(uint64_t& guid, reference<event_bus>& bus, reference<event_device>& device)
    {
        guid = m_kernel->plug(mixer_kind::zelk_i);
        create();
        bus = only_bus();
        ASSERT_TRUE(bus);
        ASSERT_TRUE(settled(bus, 1));
        device = bus->find(guid);
        ASSERT_TRUE(device);
    }

    std::unique_ptr<KitKernel> m_kernel;
    reference<recording_system> m_system;
    // Another program's connection to the driver, when a test makes one.
    reference<TheSystemBase> m_other;
};

TEST_F(SystemTest, FindsTheDriverAndMirrorsTheBusAndEveryDevice)
{
    const uint64_t mixer = m_kernel->plug(mixer_kind::zelk_i);
    const uint64_t quennet = m_kernel->plug(mixer_kind::quennet);
    create();
    EXPECT_EQ(m_system->state(), 1u);
    EXPECT_EQ(m_system->exception_flag(), 0);
    EXPECT_EQ(logs().system.count("bus changed"), 1u) << "the first scan made the bus list";

    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 2));
    EXPECT_TRUE(bus->is_open());
    EXPECT_LT(bus->callback_slot(), event_bus::kCallbackSlots);
    EXPECT_EQ(bus->driver_version(), 0x84103920u);
    EXPECT_TRUE(bus->mounted());
    EXPECT_EQ(bus->clock(), krel::sorn::kClock48k);
    EXPECT_EQ(bus->op_mode(), 1u);
    EXPECT_NE(bus->clock_caps() & (1u << krel::sorn::kClock48k), 0u);
    EXPECT_EQ(bus->sync_name(krel::sorn::kSyncInternal), "Internal");

    // Sorted by GUID, each opened: sections, clock sources, streams, firmware, EAP on the mixer.
    auto devices = bus->devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]->guid(), std::min(mixer, quennet));
    EXPECT_EQ(devices[1]->guid(), std::max(mixer, quennet));
    for (const auto& device : devices) {
        SCOPED_TRACE(device->guid());
        EXPECT_TRUE(bus->exists(device->guid()));
        EXPECT_EQ(device->state(), krel::sorn::kDeviceStateNormal);
        EXPECT_LT(device->idx(), krel::sorn::kKREL_SORN_DEVICES);
        EXPECT_EQ(device->clock_names().size(), 13u);
        EXPECT_NE(device->clock_caps(), 0u);
        EXPECT_GT(device->tx_stream_count(), 0u);
        EXPECT_GT(device->rx_stream_count(), 0u);
        EXPECT_FALSE(device->tx_channels().empty());
        EXPECT_EQ(device->app_info().product_id & 0x3FF, uint32_t(device->guid() >> 22) & 0x3FF);
        reference<krel::sorn::bus_impl> back = device->bus();
        EXPECT_EQ(back.get(), static_cast<krel::sorn::bus_impl*>(bus.get()));
    }
    EXPECT_TRUE(bus->find(mixer)->eap());
    EXPECT_FALSE(bus->find(quennet)->eap());
    EXPECT_FALSE(bus->find(0x1234ull));
}

TEST_F(SystemTest, ListenersFollowMixersComingAndGoingOnTheNotificationThread)
{
    const uint64_t first = m_kernel->plug(mixer_kind::zelk_i);
    create();
    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 1));

    event_log bus_events;
    recording_bus_listener bus_listener(bus_events);
    bus->attach(&bus_listener);
    EXPECT_EQ(bus_events.events().at(0), "mount");
    EXPECT_EQ(bus_listener.bus().get(), bus.get());
    bus_events.clear();

    const uint64_t second = m_kernel->plug(mixer_kind::quennet);
    ASSERT_TRUE(bus_events.wait_for("devicelist"));
    ASSERT_TRUE(settled(bus, 2));
    reference<event_device> arrived = bus->find(second);
    ASSERT_TRUE(arrived);

    event_log device_events;
    recording_device_listener device_listener(device_events);
    arrived->attach(&device_listener);
    ASSERT_TRUE(device_listener.device());

    m_kernel->unplug(second);
    ASSERT_TRUE(device_events.wait_for("unmount"));
    EXPECT_FALSE(device_listener.device()) << "the removed device's listener let go of it";
    ASSERT_TRUE(wait_until([&] { return bus->devices().size() == 1; }));
    EXPECT_FALSE(bus->find(second));
    EXPECT_TRUE(bus->find(first));
    EXPECT_GE(bus_events.count("devicelist"), 2u);

    // Every notification came on one thread, and not on this one.
    std::set<std::thread::id> threads = bus_events.threads();
    for (std::thread::id id : device_events.threads())
        threads.insert(id);
    threads.erase(std::this_thread::get_id());
    EXPECT_EQ(threads.size(), 1u);
    arrived._release();
    EXPECT_FALSE(arrived) << "nothing but this handle kept the removed device";
}

TEST_F(SystemTest, ABusResetClearsTheReadyFlagAndTheRestartSetsItAgain)
{
    m_kernel->plug(mixer_kind::zelk_i);
    create();
    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 1));
    logs().bus.clear();

    m_kernel->bus_reset();
    ASSERT_TRUE(logs().bus.wait_for("ready_clear"));
    ASSERT_TRUE(logs().bus.wait_for("ready_set")) << "no interface-ready after the reset";
    ASSERT_TRUE(wait_until([&] { return bus->is_ready(); }));
    EXPECT_EQ(bus->devices().size(), 1u) << "the device stays through the reset";
    EXPECT_NO_THROW(bus->ready_wait());
}

// The device refresh at interface-ready fails (the driver's notification bits cannot be read):
// the bus is ready all the same, so the next setter does not wait out its time limit.
TEST_F(SystemTest, AFailedDeviceRefreshAtInterfaceReadyStillSetsTheReadyFlag)
{
    m_kernel->plug(mixer_kind::zelk_i);
    create();
    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 1));
    logs().bus.clear();

    ZelkIOKitInjectMethodResult(krel::sorn::ioctl::kIoctlGetNotificationQuadlets, kIOReturnNotReady);
    const uint32_t mode = bus->op_mode() == 2 ? 1 : 2;
    bus->op_mode(mode);
    EXPECT_GE(logs().bus.count("ready_clear"), 1u) << "the setter cleared the ready flag";
    ASSERT_TRUE(logs().bus.wait_for("fetch_devices")) << "no interface-ready after the change";
    EXPECT_TRUE(wait_until([&] { return bus->is_ready(); })) << "interface-ready left the flag clear";
    EXPECT_NO_THROW(bus->ready_wait());
}

struct setting_case {
    const char* name;
    const char* update;
    // Picks a new value from the bus, sets it, and says whether the cache shows it.
    std::function<std::function<bool()>(event_bus&, uint64_t other_guid)> change;
};

// The lowest set bit of `caps` other than `current`, or `current` when there is none.
uint32_t other_bit(uint32_t caps, uint32_t current)
{
    for (uint32_t bit = 0; bit < 32; ++bit)
        if ((caps & (1u << bit)) && bit != current)
            return bit;
    return current;
}

TEST_F(SystemTest, ClockSyncMasterAndOperationModeReachTheDriverAndComeBack)
{
    const setting_case cases[] = {
        { "clock", "clock",
          [](event_bus& bus, uint64_t) -> std::function<bool()> {
              const auto value = krel::sorn::CLOCK(other_bit(bus.clock_caps(), bus.clock()));
              bus.clock(value);
              return [&bus, value] { return bus.clock() == value; };
          } },
        { "sync", "sync",
          [](event_bus& bus, uint64_t) -> std::function<bool()> {
              const auto value = krel::sorn::SYNC(other_bit(bus.sync_caps(), bus.sync()));
              bus.sync(value);
              return [&bus, value] { return bus.sync() == value; };
          } },
        { "operation mode", "op_mode",
          [](event_bus& bus, uint64_t) -> std::function<bool()> {
              const uint32_t value = bus.op_mode() == 2 ? 1 : 2;
              bus.op_mode(value);
              return [&bus, value] { return bus.op_mode() == value; };
          } },
        { "master", "master",
          [](event_bus& bus, uint64_t other) -> std::function<bool()> {
              const uint64_t value = bus.master() == other ? bus.devices().front()->guid() : other;
              bus.master(value);
              return [&bus, value] { return bus.master() == value; };
          } },
    };

    const uint64_t first = m_kernel->plug(mixer_kind::zelk_i);
    const uint64_t second = m_kernel->plug(mixer_kind::zelk_i);
    create();
    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 2));
    event_log events;
    recording_bus_listener listener(events);
    bus->attach(&listener);

    for (const setting_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_until([&] { return bus->is_ready(); }));
        events.clear();
        logs().bus.clear();
        const uint64_t other = bus->master() == first ? second : first;
        auto arrived = c.change(*bus, other);
        EXPECT_GE(logs().bus.count("ready_clear"), 1u) << "the setter cleared the ready flag";
        ASSERT_TRUE(events.wait_for(c.update)) << "no update came back";
        EXPECT_TRUE(arrived());
        ASSERT_TRUE(logs().bus.wait_for("ready_set")) << "interface-ready came";
    }

    // The value already cached: nothing is sent and the ready flag stays.
    ASSERT_TRUE(wait_until([&] { return bus->is_ready(); }));
    logs().bus.clear();
    bus->clock(bus->clock());
    bus->sync(bus->sync());
    bus->op_mode(bus->op_mode());
    bus->master(bus->master());
    EXPECT_EQ(logs().bus.count("ready_clear"), 0u);
    EXPECT_TRUE(bus->is_ready());
}

// A setting changed and at once changed back, while the driver still restarts the mixers for the
// first change: the value set last equals the cache of before, yet it reaches the driver, and
// the cache shows the driver's value once the restart is over.
TEST_F(SystemTest, ASettingChangedBackDuringTheRestartEndsWithTheValueSetLast)
{
    struct back_case {
        const char* name;
        // Sets another value, then the current one again; says whether the driver holds that one.
        std::function<std::function<bool()>(event_bus&, uint64_t other_guid)> change_and_back;
    };
    const auto driver_config = [](event_bus& bus) {
        krel::sorn::ioctl::BUS_CONFIG config {};
        bus.ioctl(krel::sorn::ioctl::kIoctlGetConfigInfo, nullptr, 0, &config, sizeof(config));
        return config;
    };
    const back_case cases[] = {
        { "clock",
          [&](event_bus& bus, uint64_t) -> std::function<bool()> {
              const auto value = bus.clock();
              bus.clock(krel::sorn::CLOCK(other_bit(bus.clock_caps(), value)));
              bus.clock(value);
              return [&bus, value, driver_config] { return driver_config(bus).clock == uint32_t(value) && bus.clock() == value; };
          } },
        { "sync",
          [&](event_bus& bus, uint64_t) -> std::function<bool()> {
              const auto value = bus.sync();
              bus.sync(krel::sorn::SYNC(other_bit(bus.sync_caps(), value)));
              bus.sync(value);
              return [&bus, value, driver_config] { return driver_config(bus).sync == uint32_t(value) && bus.sync() == value; };
          } },
        { "operation mode",
          [](event_bus& bus, uint64_t) -> std::function<bool()> {
              const uint32_t value = bus.op_mode();
              bus.op_mode(value == 0 ? 1 : 0);
              bus.op_mode(value);
              return [&bus, value] {
                  uint32_t driver = ~0u;
                  bus.ioctl(krel::sorn::ioctl::kIoctlGetOpMode, nullptr, 0, &driver, sizeof(driver));
                  return driver == value && bus.op_mode() == value;
              };
          } },
        { "master",
          [&](event_bus& bus, uint64_t other) -> std::function<bool()> {
              const uint64_t value = bus.master();
              bus.master(other);
              bus.master(value);
              return [&bus, value, driver_config] { return driver_config(bus).master == value && bus.master() == value; };
          } },
    };

    const uint64_t first = m_kernel->plug(mixer_kind::zelk_i);
    const uint64_t second = m_kernel->plug(mixer_kind::zelk_i);
    create();
    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 2));

    for (const back_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_until([&] { return bus->is_ready(); }));
        const uint64_t other = bus->master() == first ? second : first;
        auto holds_last = c.change_and_back(*bus, other);
        EXPECT_TRUE(wait_until([&] { return bus->is_ready() && holds_last(); })) << "the driver kept the first change";
    }
}

// The same, with an interface-ready from before the change handled after it went out: the bus
// registers anew, which the driver answers with interface-ready, and changes the setting before
// that event is handled. The value is set back from inside that event's handling (as a listener
// may), before the driver's report of the first change: it must reach the driver all the same.
TEST_F(SystemTest, ASettingChangedBackAfterAnInterfaceReadyFromBeforeTheChangeEndsWithTheValueSetLast)
{
    m_kernel->plug(mixer_kind::zelk_i);
    create();
    reference<event_bus> bus = only_bus();
    ASSERT_TRUE(bus);
    ASSERT_TRUE(settled(bus, 1));
    const uint32_t value = bus->op_mode();
    {
        // The notification thread waits for this lock before it handles the new registration's
        // interface-ready, so the change goes out first.
        krel::sorn::base_lock::scoped hold;
        logs().after_ready_set = [&bus, value] { bus->op_mode(value); };
        bus->open();
        bus->op_mode(value == 0 ? 1 : 0);
    }
    EXPECT_TRUE(wait_until([&] {
        uint32_t driver = ~0u;
        bus->ioctl(krel::sorn::ioctl::kIoctlGetOpMode, nullptr, 0, &driver, sizeof(driver));
        return bus->is_ready() && driver == value && bus->op_mode() == value;
    })) << "the driver kept the first change";
}

// A change of a mixer announced to the bus's connection just before the bus connects anew (as it
// does for every device that arrives): the driver's bits and event for the old connection go with
// it, yet the device shows the change once the new connection's interface-ready is handled, and
// its listener hears it.
TEST_F(SystemTest, AChangeAnnouncedToTheConnectionBeforeANewOneIsReadAtItsInterfaceReady)
{
    struct lost_case {
        const char* name;
        krel::sorn::DEVICE_NOTIFICATION bit;
        const char* update;
        // Changes the mixer and sends its notification, on the bus thread.
        std::function<void(sim::SornMixer&)> change;
        std::function<bool(event_device&)> shown;
    };
    const lost_case cases[] = {
        { "lock", krel::sorn::kSORN_NOTIFY_LOCK_CHANGED, "locked",
          [](sim::SornMixer& mixer) {
              mixer.registers().set_quadlet(sim::layout::global(sim::sorn::GlobalRegister::status), 0);
              mixer.send_notification(sim::sorn::kNotifyLockChanged);
          },
          [](event_device& device) { return (device.clock_record().status & sim::sorn::kStatusLocked) == 0; } },
        { "receive streams", krel::sorn::kSORN_NOTIFY_RX_CONFIG_CHANGED, "rx",
          [](sim::SornMixer& mixer) {
              auto streams = mixer.streams(sim::layout::Direction::rx);
              streams.at(0).channel_names.at(0) = "Renamed";
              mixer.reconfigure_streams(sim::layout::Direction::rx, streams);
          },
          [](event_device& device) {
              const auto channels = device.rx_channels();
              return !channels.empty() && channels.front().name == "Renamed";
          } },
    };

    uint64_t guid = 0;
    reference<event_bus> bus;
    reference<event_device> device;
    ASSERT_NO_FATAL_FAILURE(settle_on_one_mixer(guid, bus, device));
    event_log events;
    recording_device_listener listener(events);
    device->attach(&listener);
    // Another connection, which the driver gives the same bits.
    m_other = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
    ASSERT_EQ(m_other->buses().size(), 1u);
    reference<event_bus> other_bus = m_other->buses().front();
    const uint32_t slot = device->idx();

    for (const lost_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mixer locks once the driver has set it up.
        ASSERT_TRUE(wait_until([&] { return !c.shown(*device); }));
        events.clear();
        {
            // The notification thread waits for this lock before it handles any event below.
            krel::sorn::base_lock::scoped hold;
            m_kernel->with_mixer(guid, c.change);
            const bool given = wait_until([&] { return (other_bus->fetch_notifications().quadlets[slot] & c.bit) != 0; });
            bus->open();
            ASSERT_TRUE(given) << "the driver did not hand on the notification";
        }
        EXPECT_TRUE(wait_until([&] { return c.shown(*device); }, 5s)) << "the change went with the old connection";
        EXPECT_TRUE(events.wait_for(c.update, 1, 5s));
    }
}

TEST_F(SystemTest, ANicknameReachesTheDriverTableAndTheMixerRegister)
{
    uint64_t guid = 0;
    reference<event_bus> bus;
    reference<event_device> device;
    ASSERT_NO_FATAL_FAILURE(settle_on_one_mixer(guid, bus, device));
    event_log events;
    recording_device_listener listener(events);
    device->attach(&listener);

    const std::string long_name(70, 'n');
    const std::string names[] = { "Stage Left", long_name };
    for (const std::string& name : names) {
        const std::string sent = name.substr(0, 63);
        events.clear();
        device->nickname(name);
        // The cache may show the driver's older report until its next one (a pass of the
        // notification thread may copy the bus's configuration of before over it).
        EXPECT_EQ(m_kernel->mixer_nickname(guid), sent);

        krel::sorn::ioctl::NICKNAME_TABLE table {};
        bus->ioctl(krel::sorn::ioctl::kIoctlGetNicknameTable, nullptr, 0, &table, sizeof(table));
        bool found = false;
        for (const auto& entry : table.entries)
            found = found || (entry.guid == guid && std::string(entry.nickname, strnlen(entry.nickname, 64)) == sent);
        EXPECT_TRUE(found) << "the driver's table holds the name";

        ASSERT_TRUE(events.wait_for("nickname")) << "the driver's report came back as an update";
        // An update of the rename before may come first; the new name follows.
        ASSERT_TRUE(wait_until([&] { return device->nickname() == sent; }));
        EXPECT_TRUE(bus->find(sent)) << "found by its new name";
    }
}

TEST_F(SystemTest, DeviceNotificationsReachTheDeviceListeners)
{
    uint64_t guid = 0;
    reference<event_bus> bus;
    reference<event_device> device;
    ASSERT_NO_FATAL_FAILURE(settle_on_one_mixer(guid, bus, device));
    event_log events;
    recording_device_listener listener(events);
    device->attach(&listener);

    // A lock change with a vendor bit: the clock record is fetched again and the vendor bits
    // reach the listener.
    // The driver owns the mixer once it has finished its restart (settled above).
    ASSERT_TRUE(m_kernel->notify(guid, 0x00050010));
    ASSERT_TRUE(events.wait_for("user " + std::to_string(0x00050000))) << ::testing::PrintToString(events.events()) << ::testing::PrintToString(logs().bus.events());
    EXPECT_EQ(device->clock_record().idx, device->idx());
    EXPECT_NE(device->clock_record().sample_rate, 0xFFFFFFFFu);
}

// The mixer stays on the bus while the driver goes and comes back: the new driver object takes
// it over from the claim the one before left in the mixer (no bus reset frees it in between).
// The new bus may be made after the new object has the mixer, or before, when only the driver's
// arrival event and interface-ready tell it of the mixer.
TEST_F(SystemTest, ADriverThatGoesAwayAndComesBackIsFollowed)
{
    struct reload_case {
        const char* name;
        bool bus_before_mixer;
    };
    const reload_case cases[] = {
        { "the mixer handed over before the bus is made", false },
        { "the bus made before the mixer is handed over", true },
    };

    const uint64_t guid = m_kernel->plug(mixer_kind::zelk_i);
    create();
    for (const reload_case& c : cases) {
        SCOPED_TRACE(c.name);
        reference<event_bus> bus = only_bus();
        ASSERT_TRUE(bus);
        ASSERT_TRUE(settled(bus, 1));
        event_log bus_events;
        event_log device_events;
        recording_bus_listener bus_listener(bus_events);
        recording_device_listener device_listener(device_events);
        bus->attach(&bus_listener);
        bus->find(guid)->attach(&device_listener);
        bus._release();
        logs().system.clear();
        const uint64_t claim_before = m_kernel->mixer_owner(guid);

        m_kernel->unload_driver();
        ASSERT_TRUE(logs().system.wait_for("bus changed"));
        ASSERT_TRUE(bus_events.wait_for("unmount"));
        ASSERT_TRUE(device_events.wait_for("unmount"));
        EXPECT_TRUE(m_system->buses().empty());
        EXPECT_FALSE(bus_listener.bus());
        EXPECT_FALSE(device_listener.device());

        // The new bus hears interface-ready from the new driver object, not only its own first
        // read, which shows the mixer as soon as the unit driver has handed it over.
        logs().bus.clear();
        if (c.bus_before_mixer)
            m_kernel->load_driver([] { ASSERT_TRUE(logs().system.wait_for("bus changed", 2)); });
        else
            m_kernel->load_driver();
        ASSERT_TRUE(logs().system.wait_for("bus changed", 2));
        bus = only_bus();
        ASSERT_TRUE(bus);
        ASSERT_TRUE(settled(bus, 1)) << "devices " << bus->devices().size() << ", master " << bus->master();
        EXPECT_TRUE(bus->find(guid));
        EXPECT_EQ(m_kernel->unit_drivers(), 1u) << "the unit driver of before stayed on the unit";
        // Its notifications go to the new driver object.
        EXPECT_TRUE(wait_until([&] { return m_kernel->mixer_owner(guid) != claim_before; }))
            << "the new driver object did not take the mixer over";
        EXPECT_EQ(m_system->exception_flag(), 0);
    }
}

TEST_F(SystemTest, WithoutADriverTheSystemStartsEmptyAndFindsItLater)
{
    m_kernel->unload_driver();
    create();
    EXPECT_TRUE(m_system->buses().empty());
    EXPECT_EQ(logs().system.count("bus changed"), 0u) << "a scan that changed nothing";
    m_kernel->load_driver();
    ASSERT_TRUE(logs().system.wait_for("bus changed"));
    EXPECT_EQ(m_system->buses().size(), 1u);
}

TEST_F(SystemTest, AFailedFirstScanRaisesItsOwnClassAndLeavesNoSystem)
{
    m_kernel->plug(mixer_kind::zelk_i);
    logs().open_failure = [] { KREL_THROW(krel::sorn::xptn_driver_version, version!=4099); };
    try {
        create();
        FAIL() << "the scan's error was not raised";
    } catch (const krel::sorn::xptn_driver_version& error) {
        EXPECT_EQ(error.description, "Driver version mismatch");
        EXPECT_EQ(error.chain, "xptn_driver_version->xptn_driver");
    }
    EXPECT_FALSE(m_system);
    EXPECT_EQ(logs().system.count("close"), 1u);
    EXPECT_EQ(krel::sorn::log::connection_count(), 0) << "the system is gone with its log reference";
}

TEST_F(SystemTest, APlatformFailureInCreateIsAResourceError)
{
    ZelkIOKitInjectResult("IONotificationPortCreate", kIOReturnNoMemory);
    try {
        create();
        FAIL() << "created without a notification port";
    } catch (const krel::sorn::xptn_resource& error) {
        EXPECT_EQ(error.description, "System resource exhausted");
        EXPECT_EQ(error.chain, "xptn_resource->krel::exception::base");
    }
}

} // namespace
} // namespace kit_test
