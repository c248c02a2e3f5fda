// The control panel's components against the driver in the kernel host: ContentComp creates the
// device model, the bus and device windows follow the bus, the combo boxes change the driver and
// follow changes another client makes, the device list and the General page follow the mixers,
// renaming reaches the driver and the mixer's register, and plugging, unplugging and bus resets
// keep everything consistent. Another kit client in the same process plays "another program".

#include "JuceTestEnvironment.h"
#include "PanelViews.h"
#include "../KitKernel.h"

#include <ContentComp.h>
#include <DeviceRowComponent.h>
#include <EventLog.h>
#include <FirmwareVersion.h>
#include <TheSystemBase.h>
#include <DeviceWindow.h>
#include <EapProperties.h>
#include <MixerLaw.h>

#include <gtest/gtest.h>

#include <krel_exception.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using kit_test::KitKernel;
using kit_test::mixer_kind;
using krel::sorn::reference;

struct StartupRecord {
    juce::StringArray alerts;
    int quits = 0;

    ContentComp::StartupActions actions()
    {
        return { [this] (const juce::String& message) { alerts.add (message); }, [this] { ++quits; } };
    }
};

class PanelTest : public ::testing::Test {
public:
    // Stops the shared kernel host after the last test, before the program's statics go (its
    // destruction uses some of them).
    static void stopSharedKernel() { sharedKernel.reset(); }

protected:
    void SetUp() override
    {
        // Every kit exception is written out, so that a failing test shows where it came from.
        static const std::string all[] = { "*", "" };
        krel::exception::base::set_trace_names (all);
        krel::exception::base::set_trace_sink ([] (const std::string& text) { std::fprintf (stderr, "kit: %s\n", text.c_str()); });
        kit_test::kernel_socket_path();
        folder = juce::File::createTempFile ("panel");
        folder.createDirectory();
        folder.getChildFile ("cpl.defs").replaceWithText (
            "<PROPERTIES><VALUE name=\"vendorInfo1\" val=\"Vendor line one\"/><VALUE name=\"vendorInfo3\" val=\"Line three\"/></PROPERTIES>");
        defaults = std::make_unique<cpl_test::ScopedDefaults> (folder);
        ASSERT_TRUE (sharedKernel) << startError;
        kernel = sharedKernel.get();
    }

    // One kernel host for the whole program: the user side's FireWire link does not yet find a
    // kernel host started again in the same process. Each test unplugs what it plugged.
    static void SetUpTestSuite()
    {
        if (! sharedKernel)
            sharedKernel = KitKernel::start (startError);
    }

    uint64_t plug (mixer_kind kind)
    {
        const auto guid = kernel->plug (kind);
        plugged.push_back (guid);
        return guid;
    }
    void unplug (uint64_t guid)
    {
        kernel->unplug (guid);
        plugged.erase (std::remove (plugged.begin(), plugged.end(), guid), plugged.end());
    }

    void TearDown() override
    {
        content.reset();
        if (other) {
            other->close();
            other.reset();
        }
        for (auto guid : plugged)
            kernel->unplug (guid);
        plugged.clear();
        cpl_test::pumpFor (std::chrono::milliseconds (20));
        defaults.reset();
        folder.deleteRecursively();
    }

    void openPanel()
    {
        content = std::make_unique<ContentComp> (startup.actions());
        content->setSize (698, 612);
        ASSERT_NE (content->getBusWindow(), nullptr) << startup.alerts.joinIntoString ("|");
    }

    // Another program's view of the driver: its own kit system and connection.
    reference<event_bus> otherBus()
    {
        if (! other)
            other = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
        auto buses = other->buses();
        return buses.empty() ? reference<event_bus>() : buses.front();
    }

    // The driver's operation mode, read through `bus`.
    static juce::uint32 driverOpMode (const reference<event_bus>& bus)
    {
        juce::uint32 mode = ~0u;
        bus->ioctl (krel::sorn::ioctl::kIoctlGetOpMode, nullptr, 0, &mode, sizeof (mode));
        return mode;
    }

    // The panel open on one Zelk-i, with the driver and the operation-mode box in normal mode;
    // another client's bus, or null when the panel did not get there.
    reference<event_bus> panelWithOneMixerInNormalMode()
    {
        plug (mixer_kind::zelk_i);
        openPanel();
        if (! panelShows (1))
            return {};
        auto bus = otherBus();
        if (! bus)
            return {};
        auto& box = busPage().getOpModeBox();
        if (! cpl_test::pumpUntil ([&] { return driverOpMode (bus) == 1u && box.getSelectedId() == 2; }))
            return {};
        return bus;
    }

    // The name the driver's nickname table holds for `guid`.
    static std::string driverNickname (const reference<event_bus>& bus, uint64_t guid)
    {
        krel::sorn::ioctl::NICKNAME_TABLE table {};
        bus->ioctl (krel::sorn::ioctl::kIoctlGetNicknameTable, nullptr, 0, &table, sizeof (table));
        for (const auto& entry : table.entries)
            if (entry.guid == guid)
                return std::string (entry.nickname, strnlen (entry.nickname, sizeof (entry.nickname)));
        return "(none)";
    }

    BusGeneralComponent& busPage() { return cpl_test::busPage (*content); }
    DeviceListComponent& deviceList() { return cpl_test::deviceList (*content); }
    DeviceGeneralComponent& generalPage() { return cpl_test::generalPage (*content); }
    DeviceRowComponent* row (int index) { return cpl_test::deviceRow (*content, index); }

    bool panelShows (int devices) { return cpl_test::panelShows (*content, devices); }


    juce::File folder;
    std::unique_ptr<cpl_test::ScopedDefaults> defaults;
    static inline std::unique_ptr<KitKernel> sharedKernel;
    static inline std::string startError;
    KitKernel* kernel = nullptr;
    std::vector<uint64_t> plugged;
    StartupRecord startup;
    std::unique_ptr<ContentComp> content;
    reference<TheSystemBase> other;
};

class SharedKernelEnvironment : public ::testing::Environment {
public:
    void TearDown() override { PanelTest::stopSharedKernel(); }
};

[[maybe_unused]] auto* const sharedKernelEnvironment = ::testing::AddGlobalTestEnvironment (new SharedKernelEnvironment);

TEST_F (PanelTest, KernelHostWithoutMixersWarnsAndStays)
{
    openPanel();
    ASSERT_EQ (startup.alerts.size(), 1);
    EXPECT_EQ (startup.alerts[0], "No devices found.\n\nConnect device(s).");
    EXPECT_EQ (startup.quits, 0);
    ASSERT_NE (content->getBusWindow(), nullptr);
    ASSERT_NE (content->getDeviceWindow(), nullptr);
    EXPECT_TRUE (panelShows (0));

    // A mixer plugged later appears in the list and the boxes.
    plug (mixer_kind::zelk_i);
    EXPECT_TRUE (panelShows (1));
}

TEST_F (PanelTest, ShowsTheBusAndBothMixers)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    const auto quennet = plug (mixer_kind::quennet);
    EventLogComponent log (100);
    openPanel();
    EXPECT_TRUE (startup.alerts.isEmpty()) << startup.alerts.joinIntoString ("|");
    ASSERT_TRUE (panelShows (2));

    auto& page = busPage();
    auto bus = otherBus();
    ASSERT_TRUE (bus);
    const char* const opModes[] = { "Lowest Latency", "Normal Mode", "Safe Mode Level 1", "Safe Mode Level 2" };
    EXPECT_EQ (page.getRateBox().getText().toStdString(), bus->clock_name (bus->clock()));
    ASSERT_LT (bus->op_mode(), 4u);
    EXPECT_EQ (page.getOpModeBox().getText(), opModes[bus->op_mode()]);
    EXPECT_EQ (page.getOpModeBox().getNumItems(), 4);
    EXPECT_TRUE (page.isEnabled());
    EXPECT_TRUE (page.getLockStatus().hasMaster());

    // Rows in GUID order, each with its device's nickname and state.
    for (int i = 0; i < 2; ++i) {
        auto* r = row (i);
        ASSERT_NE (r, nullptr);
        EXPECT_EQ (r->getGuid(), i == 0 ? std::min (mixer, quennet) : std::max (mixer, quennet));
        EXPECT_EQ (r->getState(), 1);
        // The driver names a new device once it has read it: both views follow that name.
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return r->getDeviceName().toStdString() == otherBus()->find (r->getGuid())->nickname(); }))
            << r->getDeviceName() << " | " << otherBus()->find (r->getGuid())->nickname();
    }
    // The first row is selected, and the General page shows its device.
    EXPECT_EQ (deviceList().getSelectedGuid(), std::min (mixer, quennet));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return generalPage().getStatusText() == "normal"; }));
    EXPECT_TRUE (generalPage().getDescription().startsWith ("TARV Technologies Inc. Zelk"));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return generalPage().getNicknameField().getText() == row (0)->getDeviceName(); }))
        << generalPage().getNicknameField().getText() << " | " << row (0)->getDeviceName();

    // Choosing the other row shows the other device on the General page.
    deviceList().selectRow (1);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return generalPage().getDescription() == "TARV Technologies Inc. Zelk Quennet"; }))
        << generalPage().getDescription();
    EXPECT_EQ (deviceList().getSelectedGuid(), std::max (mixer, quennet));

    // Information page.
    auto& info = content->getBusWindow()->getInfoPage();
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return info.getDriverText() == "Driver version: \n4.1.0.14624"; })) << info.getDriverText();
    EXPECT_EQ (info.getKitText(), "PAL version: \n4.1.0.14624 local");
    EXPECT_EQ (info.getPanelText(), "GUI version: \n1.0.0.13");
    EXPECT_EQ (info.getVendorText (1), "Vendor line one");
    EXPECT_EQ (info.getVendorText (2), "");
    EXPECT_EQ (info.getVendorText (3), "Line three");

    // The event log heard the settings become changeable.
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return log.getEntries().contains ("nickname changes are allowed."); }));
    for (const char* line : { "sample rate changes are allowed.", "sync source changes are allowed.", "master device changes are allowed.",
                              "operation mode changes are allowed." })
        EXPECT_TRUE (log.getEntries().contains (line)) << line;
}

TEST_F (PanelTest, ComboBoxesChangeTheDriverAndFollowAnotherClient)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    const auto quennet = plug (mixer_kind::quennet);
    openPanel();
    ASSERT_TRUE (panelShows (2));
    auto bus = otherBus();
    ASSERT_TRUE (bus);
    auto& page = busPage();

    // The panel's choice reaches the driver.
    page.getRateBox().setSelectedId (krel::sorn::kClock44k1 + 1, juce::sendNotificationSync);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return bus->clock() == krel::sorn::kClock44k1; }));
    page.getOpModeBox().setSelectedId (3, juce::sendNotificationSync);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return bus->op_mode() == 2u; }));
    const auto newMaster = bus->master() == mixer ? quennet : mixer;
    const int masterId = newMaster == std::min (mixer, quennet) ? 1 : 2;
    page.getMasterBox().setSelectedId (masterId, juce::sendNotificationSync);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return bus->master() == newMaster; }));

    // Another client's changes reach the boxes.
    bus->clock (krel::sorn::kClock96k);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getRateBox().getSelectedId() == krel::sorn::kClock96k + 1; }));
    bus->op_mode (0);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getOpModeBox().getSelectedId() == 1; }));
    const auto backMaster = newMaster == mixer ? quennet : mixer;
    bus->master (backMaster);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] {
        return page.getMasterBox().getSelectedId() == (backMaster == std::min (mixer, quennet) ? 1 : 2) && deviceList().getMasterGuid() == backMaster;
    }));
    // The lock indicator follows the new master and its lock.
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getLockStatus().hasMaster() && page.getLockStatus().isLocked(); }));

    // Choosing what is already current sends nothing (no restart: the bus stays ready).
    page.getRateBox().setSelectedId (krel::sorn::kClock96k + 1, juce::sendNotificationSync);
    EXPECT_EQ (bus->clock(), krel::sorn::kClock96k);

    // Back to the driver's defaults for the tests that follow on this kernel host.
    bus->clock (krel::sorn::kClock48k);
    bus->op_mode (1);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getRateBox().getSelectedId() == krel::sorn::kClock48k + 1 && page.getOpModeBox().getSelectedId() == 2; }));
}

// Two operation-mode picks, the second made while the driver still restarts the mixers for the
// first: the driver ends with the second, and so does the box. The picks come as a menu's do,
// with the box's change message posted.
//
// Also with a report read during the restart (a device notification re-reads the bus's copy,
// which still holds the mode of before) and shown just as the bus is ready again, before its
// report of the new mode: that report is not the driver's answer to the first pick, so the box
// keeps showing the first pick, and the second, picked then, is a change that goes out. The
// bus's notifications wait (the kit's lock held) until the second pick is made.
TEST_F (PanelTest, AnOperationModePickedDuringTheRestartOfTheLastReachesTheDriver)
{
    struct RestartCase {
        const char* name;
        bool reportReadDuringTheRestart;
    };
    const RestartCase cases[] = {
        { "the driver's reports in their order", false },
        { "a report read during the restart shown once the bus is ready", true },
    };
    auto bus = panelWithOneMixerInNormalMode();
    ASSERT_TRUE (bus);
    auto panelBus = busPage().bus();
    ASSERT_TRUE (panelBus);
    auto& box = busPage().getOpModeBox();
    const auto driverMode = [&] { return driverOpMode (bus); };

    for (const auto& c : cases) {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (cpl_test::pumpUntil ([&] { return panelBus->is_ready() && driverMode() == 1u && box.getSelectedId() == 2; }));
        if (c.reportReadDuringTheRestart) {
            krel::sorn::base_lock::scoped notificationsWait;
            box.setSelectedId (1, juce::sendNotificationSync);
            panelBus->update_devices();
            // The driver takes the first pick; the message loop does not run meanwhile.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            while (driverMode() != 0u && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            ASSERT_EQ (driverMode(), 0u);
            // As on the driver's interface-ready: the bus reads the driver and is ready, and has
            // not reported yet.
            panelBus->fetch();
            panelBus->ready_set();
            // The page's update for the report read during the restart was posted before this:
            // what the box shows right after it.
            std::atomic<int> shownAfterIt { -1 };
            juce::MessageManager::callAsync ([&shownAfterIt, &box] { shownAfterIt = box.getSelectedId(); });
            ASSERT_TRUE (cpl_test::pumpUntil ([&] { return shownAfterIt.load() >= 0; }));
            EXPECT_EQ (shownAfterIt.load(), 1) << "a report from before the driver took the pick was shown as its answer";
            box.setSelectedId (2, juce::sendNotificationAsync);
        } else {
            box.setSelectedId (1, juce::sendNotificationAsync);
            ASSERT_TRUE (cpl_test::pumpUntil ([&] { return driverMode() == 0u; }));
            // The mixer restarts one timer tick after the change at the earliest.
            box.setSelectedId (2, juce::sendNotificationAsync);
        }
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return driverMode() == 1u; }, std::chrono::seconds (5))) << "the second pick was dropped";
        // The box and another client's view show it too.
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return bus->op_mode() == 1u && box.getSelectedId() == 2; }));
        // Normal mode again for the next case.
        bus->op_mode (1);
    }
}

// Counts a bus's reports of its four settings, heard after the listeners attached before it.
class SettingReports : public bus_listener {
public:
    ~SettingReports() override
    {
        if (auto followed = bus())
            followed->detach (this);
    }
    void update_clock() override { ++clock; }
    void update_sync() override { ++sync; }
    void update_sync_names() override { ++syncNames; }
    void update_master() override { ++master; }
    void update_op_mode() override { ++opMode; }
    void update_devicelist() override { ++deviceList; }
    std::atomic<int> clock { 0 }, sync { 0 }, syncNames { 0 }, master { 0 }, opMode { 0 }, deviceList { 0 };
};

// The lowest set bit of `caps` that is none of `taken`.
juce::uint64 freeBit (juce::uint32 caps, std::initializer_list<juce::uint64> taken)
{
    for (juce::uint32 bit = 0; bit < 32; ++bit)
        if ((caps & (1u << bit)) != 0 && std::find (taken.begin(), taken.end(), bit) == taken.end())
            return bit;
    return taken.size() > 0 ? *taken.begin() : 0;
}

// A pick made just as the driver's report of another client's change reaches the panel, in each
// of the four boxes: the report's update of the box, posted before the box's change message, does
// not overwrite the pick before the box hands it on. Three values of each setting: the one the
// box shows, the one another client sets, and the one picked.
//
// Then picks from lists that change under them: a sync source picked from the sources of the
// master the bus is leaving, its change message before the new master's sources reach the box or
// after them, is sent as the source it names when the new master has one of that name, and
// otherwise dropped, with the driver's source shown and the event log saying so; a master
// picked just before a device ahead of it in the list leaves, while the bus is not settled, is
// followed by what the driver reports next; and a master picked during a bus reset stays shown
// until the driver's answer.
TEST_F (PanelTest, APickIsNotOverwrittenByAReportPostedBeforeIt)
{
    struct PickCase {
        const char* name;
        std::function<juce::ComboBox& (BusGeneralComponent&)> box;
        std::function<int (const SettingReports&)> heard;
        std::function<juce::uint64 (event_bus&)> driverValue;
        // A value the driver offers that is none of these.
        std::function<juce::uint64 (event_bus&, std::initializer_list<juce::uint64>)> freeValue;
        std::function<void (event_bus&, juce::uint64)> set;
        // The box's id of a value.
        std::function<int (event_bus&, juce::uint64)> idOf;
    };
    const auto config = [] (event_bus& bus) {
        krel::sorn::ioctl::BUS_CONFIG driver {};
        bus.ioctl (krel::sorn::ioctl::kIoctlGetConfigInfo, nullptr, 0, &driver, sizeof (driver));
        return driver;
    };
    const auto opMode = [] (event_bus& bus) -> juce::uint64 {
        juce::uint32 mode = ~0u;
        bus.ioctl (krel::sorn::ioctl::kIoctlGetOpMode, nullptr, 0, &mode, sizeof (mode));
        return mode;
    };
    const auto indexId = [] (event_bus&, juce::uint64 value) { return (int) value + 1; };
    const PickCase cases[] = {
        { "sample rate", [] (BusGeneralComponent& page) -> juce::ComboBox& { return page.getRateBox(); },
          [] (const SettingReports& heard) { return heard.clock.load(); },
          [config] (event_bus& bus) -> juce::uint64 { return config (bus).clock; },
          [config] (event_bus& bus, std::initializer_list<juce::uint64> taken) { return freeBit (config (bus).clock_caps & 0x7F, taken); },
          [] (event_bus& bus, juce::uint64 value) { bus.clock ((krel::sorn::CLOCK) value); }, indexId },
        { "sync source", [] (BusGeneralComponent& page) -> juce::ComboBox& { return page.getSyncBox(); },
          [] (const SettingReports& heard) { return heard.sync.load(); },
          [config] (event_bus& bus) -> juce::uint64 { return config (bus).sync; },
          [config] (event_bus& bus, std::initializer_list<juce::uint64> taken) { return freeBit (config (bus).sync_caps, taken); },
          [] (event_bus& bus, juce::uint64 value) { bus.sync ((krel::sorn::SYNC) value); }, indexId },
        { "operation mode", [] (BusGeneralComponent& page) -> juce::ComboBox& { return page.getOpModeBox(); },
          [] (const SettingReports& heard) { return heard.opMode.load(); }, opMode,
          [] (event_bus&, std::initializer_list<juce::uint64> taken) { return freeBit (0xF, taken); },
          [] (event_bus& bus, juce::uint64 value) { bus.op_mode ((juce::uint32) value); }, indexId },
        { "master", [] (BusGeneralComponent& page) -> juce::ComboBox& { return page.getMasterBox(); },
          [] (const SettingReports& heard) { return heard.master.load(); },
          [config] (event_bus& bus) -> juce::uint64 { return config (bus).master; },
          [] (event_bus& bus, std::initializer_list<juce::uint64> taken) -> juce::uint64 {
              for (const auto& device : bus.devices())
                  if (std::find (taken.begin(), taken.end(), device->guid()) == taken.end())
                      return device->guid();
              return 0;
          },
          [] (event_bus& bus, juce::uint64 value) { bus.master (value); },
          [] (event_bus& bus, juce::uint64 value) {
              const auto devices = bus.devices();
              for (size_t i = 0; i < devices.size(); ++i)
                  if (devices[i]->guid() == value)
                      return (int) i + 1;
              return 0;
          } },
    };

    const auto zelk = plug (mixer_kind::zelk_i);
    const auto quennet = plug (mixer_kind::quennet);
    plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (3));
    auto bus = otherBus();
    ASSERT_TRUE (bus);
    auto panelBus = busPage().bus();
    ASSERT_TRUE (panelBus);

    for (const auto& c : cases) {
        SCOPED_TRACE (c.name);
        auto& box = c.box (busPage());
        const auto shows = [&] (juce::uint64 value) {
            return cpl_test::pumpUntil ([&] { return panelBus->is_ready() && c.driverValue (*bus) == value && box.getSelectedId() == c.idOf (*bus, value); });
        };
        const auto before = c.driverValue (*bus);
        ASSERT_TRUE (shows (before));
        const auto other = c.freeValue (*bus, { before });
        const auto picked = c.freeValue (*bus, { before, other });
        ASSERT_NE (picked, before) << "no third value";
        ASSERT_GT (c.idOf (*bus, picked), 0) << "the box does not offer it";
        SettingReports reports;
        panelBus->attach (&reports);

        c.set (*bus, other);
        // The message loop does not run until the panel has posted its update of the box.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (c.heard (reports) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        ASSERT_GT (c.heard (reports), 0);
        box.setSelectedId (c.idOf (*bus, picked), juce::sendNotificationAsync);

        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return c.driverValue (*bus) == picked; }, std::chrono::seconds (5))) << "the pick was overwritten";
        EXPECT_TRUE (shows (picked));
        panelBus->detach (&reports);

        // Back to the driver's value of before, for the cases and tests that follow.
        c.set (*bus, before);
        EXPECT_TRUE (shows (before));
    }

    // Waits, without running the message loop, until `heard` has counted a report: the panel's
    // update of its boxes for that report is then posted (it listens to the bus before `reports`).
    const auto heardWithoutRunningTheLoop = [] (const std::atomic<int>& heard) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return heard.load() > 0;
    };
    const auto driverConfig = [config, bus] { return config (*bus); };
    const auto itemId = [] (juce::ComboBox& box, const juce::String& text) {
        for (int i = 0; i < box.getNumItems(); ++i)
            if (box.getItemText (i) == text)
                return box.getItemId (i);
        return 0;
    };
    auto& syncBox = busPage().getSyncBox();
    auto& masterBox = busPage().getMasterBox();
    const auto guids = [&] {
        std::vector<juce::uint64> list;
        for (const auto& device : panelBus->devices())
            list.push_back (device->guid());
        return list;
    };
    const auto positionOf = [&] (juce::uint64 guid) {
        const auto list = guids();
        return (int) (std::find (list.begin(), list.end(), guid) - list.begin());
    };

    struct SyncCase {
        const char* name;
        const char* source;
        // The new master's sources reach the box before the pick's change message.
        bool newSourcesFirst;
    };
    const SyncCase syncCases[] = {
        { "a source the new master lacks, its message first", "AES 1", false },
        { "a source the new master lacks, the new sources first", "AES 1", true },
        { "another the new master lacks, its message first", "AES 2", false },
        { "a source both masters name, its message first", "Word Clock", false },
        { "a source both masters name, the new sources first", "Word Clock", true },
    };
    for (const auto& c : syncCases) {
        SCOPED_TRACE (c.name);
        EventLogComponent log (100);
        // The Quennet's sources, on its internal clock.
        bus->master (quennet);
        ASSERT_TRUE (cpl_test::pumpUntil ([&] { return panelBus->is_ready() && driverConfig().master == quennet && itemId (syncBox, "AES 1") > 0; }));
        bus->sync (krel::sorn::kSyncInternal);
        ASSERT_TRUE (cpl_test::pumpUntil ([&] {
            return panelBus->is_ready() && driverConfig().sync == krel::sorn::kSyncInternal && syncBox.getText() == "Internal"
                && masterBox.getSelectedId() == positionOf (quennet) + 1;
        }));
        const int sourceId = itemId (syncBox, c.source);
        ASSERT_GT (sourceId, 0);

        SettingReports reports;
        panelBus->attach (&reports);
        if (c.newSourcesFirst) {
            masterBox.setSelectedId (positionOf (zelk) + 1, juce::sendNotificationSync);
            ASSERT_TRUE (heardWithoutRunningTheLoop (reports.syncNames));
        } else {
            masterBox.setSelectedId (positionOf (zelk) + 1, juce::sendNotificationAsync);
        }
        // From the Quennet's sources, still in the box.
        syncBox.setSelectedId (sourceId, juce::sendNotificationAsync);

        const auto driverSyncName = [&] {
            const auto driver = driverConfig();
            return juce::String (bus->sync_name ((krel::sorn::SYNC) driver.sync));
        };
        EXPECT_TRUE (cpl_test::pumpUntil ([&] {
            return panelBus->is_ready() && driverConfig().master == zelk && itemId (syncBox, "S/PDIF") > 0 && ! syncBox.getText().isEmpty()
                && syncBox.getText() == driverSyncName() && syncBox.getSelectedId() == (int) driverConfig().sync + 1;
        })) << "the box shows " << syncBox.getText() << ", the driver holds " << driverSyncName();
        const auto named = itemId (syncBox, c.source) > 0;
        if (named) {
            EXPECT_EQ (driverSyncName(), c.source);
        } else {
            EXPECT_EQ (driverConfig().sync, (juce::uint32) krel::sorn::kSyncInternal) << "sent as another source";
            EXPECT_TRUE (log.getEntries().contains (juce::String ("sync source ") + c.source + " was not taken.")) << log.getEntries();
        }
        panelBus->detach (&reports);
    }

    // The master list: A, B, C in the bus's order, the driver on A. C is picked and handed on; A
    // leaves, and the panel shows the shorter list while the bus is not settled (as when a bus
    // reset begins before the message loop shows it; the bus's ready flag is cleared for this).
    {
        SCOPED_TRACE ("the master list reordered while a pick is on its way");
        const auto before = guids();
        ASSERT_EQ (before.size(), 3u);
        bus->master (before[0]);
        ASSERT_TRUE (cpl_test::pumpUntil ([&] { return panelBus->is_ready() && driverConfig().master == before[0] && masterBox.getSelectedId() == 1; }));

        SettingReports reports;
        panelBus->attach (&reports);
        masterBox.setSelectedId (3, juce::sendNotificationSync);
        unplug (before[0]);
        ASSERT_TRUE (heardWithoutRunningTheLoop (reports.deviceList));
        panelBus->ready_clear();
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return masterBox.getNumItems() == 2; }));
        // The pick keeps its item at its new place, and the tooltip names it.
        EXPECT_EQ (masterBox.getSelectedId(), 2);
        EXPECT_EQ (masterBox.getTooltip(), "Unique Id: " + FirmwareVersion::guidText (before[2]));
        panelBus->ready_set();
        panelBus->detach (&reports);

        // What the driver reports next is shown, with its tooltip.
        bus->master (before[1]);
        EXPECT_TRUE (cpl_test::pumpUntil ([&] {
            return panelBus->is_ready() && driverConfig().master == before[1] && masterBox.getSelectedId() == 1
                && masterBox.getTooltip() == "Unique Id: " + FirmwareVersion::guidText (before[1]);
        })) << "the box shows " << masterBox.getText() << " (" << masterBox.getTooltip() << ")";
    }

    // A master picked at the end of a bus reset: the driver has ended the reset's restart and
    // sent its interface-ready, which the panel handles only after the pick went out (the kit's
    // lock, held here, keeps the notification thread from it). That event was sent before the
    // driver took the pick: the box keeps the pick until the driver's answer, never showing the
    // master of before meanwhile.
    {
        SCOPED_TRACE ("a master picked during a bus reset");
        const auto list = guids();
        ASSERT_EQ (list.size(), 2u);
        const auto old = driverConfig().master;
        const auto pick = old == list[0] ? list[1] : list[0];
        ASSERT_TRUE (cpl_test::pumpUntil ([&] { return panelBus->is_ready() && masterBox.getSelectedId() == positionOf (old) + 1; }));
        {
            krel::sorn::base_lock::scoped hold;
            kernel->bus_reset();
            ASSERT_FALSE (kernel->interface_ready()) << "the reset did not begin a restart";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
            while (! kernel->interface_ready() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            ASSERT_TRUE (kernel->interface_ready()) << "the reset's restart did not end";
            masterBox.setSelectedId (positionOf (pick) + 1, juce::sendNotificationSync);
        }
        bool oldShown = false;
        EXPECT_TRUE (cpl_test::pumpUntil ([&] {
            oldShown = oldShown || masterBox.getSelectedId() != positionOf (pick) + 1;
            return panelBus->is_ready() && driverConfig().master == pick && masterBox.getSelectedId() == positionOf (pick) + 1;
        })) << "the box shows " << masterBox.getText();
        EXPECT_FALSE (oldShown) << "the box showed another master than the one picked";
    }
}

TEST_F (PanelTest, RenamingReachesTheDriverAndTheMixer)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (1));
    auto bus = otherBus();
    ASSERT_TRUE (bus);

    auto& field = generalPage().getNicknameField();
    field.setText ("  Studio A  ", juce::sendNotificationSync);
    // The name comes back from the driver's report (the panel shows what the driver holds).
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return field.getText() == "Studio A"; }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->mixer_nickname (mixer) == "Studio A"; })) << kernel->mixer_nickname (mixer);
    EXPECT_EQ (driverNickname (bus, mixer), "Studio A") << "the driver's table, read by another client";
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return bus->find (mixer)->nickname() == "Studio A"; })) << "another client hears of it";
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return row (0) != nullptr && row (0)->getDeviceName() == "Studio A"; }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return busPage().getMasterBox().getText() == "Studio A"; }));

    // A long name with two-byte characters is cut at a character boundary within 63 bytes.
    const juce::String longName = juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")), 40);
    field.setText (longName, juce::sendNotificationSync);
    const auto cut = juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 ("\xc3\xa9")), 31);
    EXPECT_EQ (field.getText(), cut);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->mixer_nickname (mixer) == cut.toStdString(); })) << kernel->mixer_nickname (mixer);
    EXPECT_EQ (driverNickname (bus, mixer), cut.toStdString());

    // An empty name is refused and the stored one shown again.
    field.setText ("   ", juce::sendNotificationSync);
    EXPECT_EQ (field.getText(), cut);
}

TEST_F (PanelTest, StaysConsistentAcrossUnplugReplugAndBusReset)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    const auto quennet = plug (mixer_kind::quennet);
    openPanel();
    ASSERT_TRUE (panelShows (2));

    unplug (quennet);
    ASSERT_TRUE (panelShows (1));
    EXPECT_EQ (row (0)->getGuid(), mixer);
    EXPECT_EQ (deviceList().getSelectedGuid(), mixer);

    const auto again = plug (mixer_kind::quennet);
    ASSERT_TRUE (panelShows (2));
    kernel->bus_reset();
    ASSERT_TRUE (panelShows (2));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return busPage().getLockStatus().hasMaster(); }));

    // The last mixer leaving empties the list and the boxes; the General page has no device.
    unplug (mixer);
    unplug (again);
    ASSERT_TRUE (panelShows (0));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return ! generalPage().isEnabled() && generalPage().getStatusText().isEmpty(); }));
    EXPECT_EQ (busPage().getMasterBox().getNumItems(), 0);

    plug (mixer_kind::zelk_i);
    EXPECT_TRUE (panelShows (1));
}

TEST_F (PanelTest, RepeatedBusAnnouncementsAttachTheWindowsOnce)
{
    plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (1));
    for (int i = 0; i < 3; ++i)
        content->actionListenerCallback ("bus changed");
    auto bus = content->getBusWindow()->bus();
    ASSERT_TRUE (bus);
    const auto listeners = bus->listeners();
    auto count = [&] (bus_listener* listener) { return std::count (listeners.begin(), listeners.end(), listener); };
    EXPECT_EQ (count (content->getBusWindow()), 1);
    EXPECT_EQ (count (content->getDeviceWindow()), 1);
    EXPECT_EQ (count (&busPage()), 1);
    EXPECT_EQ (count (&deviceList()), 1);
    content->actionListenerCallback ("something else");
}

TEST_F (PanelTest, F5RefreshesColoursOnlyWhenSwitchedOn)
{
    plug (mixer_kind::zelk_i);
    EventLogComponent log (100);
    openPanel();
    EXPECT_TRUE (content->keyPressed (juce::KeyPress (juce::KeyPress::F5Key)));
    EXPECT_FALSE (content->keyPressed (juce::KeyPress (juce::KeyPress::F4Key)));
    cpl_test::pumpFor (std::chrono::milliseconds (50));
    EXPECT_FALSE (log.getEntries().contains ("Dumping current color settings:"));

    defaults->holder().getFallbackDefaults()->setValue ("F5RefreshesColours", "1");
    EXPECT_TRUE (content->keyPressed (juce::KeyPress (juce::KeyPress::F5Key)));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return log.getEntries().contains ("<VALUE name=\"ProgressBarForeground\""); }));
}

TEST_F (PanelTest, ADisabledDeviceStaysDisabledAcrossListRefreshes)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (1));
    auto bus = otherBus();
    ASSERT_TRUE (bus);
    krel::sorn::ioctl::DEVICE_SET_STATE request {};
    request.state = krel::sorn::kDeviceStateDisabled;
    request.idx = bus->find (mixer)->idx();
    bus->ioctl (krel::sorn::ioctl::kIoctlSetDeviceState, &request, sizeof (request), nullptr, 0);

    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return row (0) != nullptr && row (0)->getState() == 5; }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return generalPage().getStatusText() == "disabled"; }));
    // Rows are made anew at every refresh; the new one knows the state too.
    deviceList().updateContent();
    ASSERT_NE (row (0), nullptr);
    EXPECT_EQ (row (0)->getState(), 5);

    request.state = krel::sorn::kDeviceStateNormal;
    bus->ioctl (krel::sorn::ioctl::kIoctlSetDeviceState, &request, sizeof (request), nullptr, 0);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return row (0) != nullptr && row (0)->getState() == 1; }));
}

TEST_F (PanelTest, ShutdownWithMixersLeavesNothingBehind)
{
    plug (mixer_kind::zelk_i);
    plug (mixer_kind::quennet);
    for (int round = 0; round < 3; ++round) {
        openPanel();
        ASSERT_TRUE (panelShows (2));
        content.reset();
    }
}

} // namespace

//==============================================================================
// The mixer pages.

class MixerPanelTest : public PanelTest {
protected:
    DeviceWindow& deviceWindow() { return *content->getDeviceWindow(); }
    int mixerPageCount() { return deviceWindow().getMixerPages().size(); }
    // Selects the row of `guid` and waits for its mixer pages (or none).
    bool selectAndWait (uint64_t guid, int pages)
    {
        for (int i = 0; i < deviceList().getNumRows(); ++i)
            if (row (i) != nullptr && row (i)->getGuid() == guid)
                deviceList().selectRow (i);
        return cpl_test::pumpUntil ([&] {
            return deviceList().getSelectedGuid() == guid && mixerPageCount() == pages
                && (pages == 0 || deviceWindow().getMixerPages()[pages - 1]->getNumChannels() == 10);
        });
    }
    std::string describeBlender()
    {
        auto& blender = deviceWindow().getBlender();
        auto device = blender.device();
        return "pages " + std::to_string (mixerPageCount()) + " guid " + std::to_string (blender.getCurrentGuid()) + " loaded "
            + std::to_string (blender.getLoadedGuid()) + " source " + blender.getSource().toStdString() + " mixers "
            + std::to_string (blender.getModel().numMixers) + " device " + (device ? "yes" : "no") + " eap "
            + (device && device->eap() ? "yes" : "no") + " product " + (device ? std::to_string (device->app_info().product_id) : "-");
    }
    // Shows the first mixer page, which enables it.
    DeviceMixerComponent& showMixerPage (int index)
    {
        auto& tabs = deviceWindow().getTabs();
        tabs.setCurrentTabIndex (tabs.fixedTabCount + index);
        return *deviceWindow().getMixerPages()[index];
    }
};

TEST_F (MixerPanelTest, AZelkIMixerShowsItsMixerPagesAndAQuennetNone)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    const auto quennet = plug (mixer_kind::quennet);
    openPanel();
    ASSERT_TRUE (panelShows (2));
    ASSERT_TRUE (selectAndWait (mixer, 2)) << describeBlender();
    auto& tabs = deviceWindow().getTabs();
    // The mixer's own description, from its "eap_defaults" flash image.
    EXPECT_EQ (deviceWindow().getBlender().getSource(), "flash");
    EXPECT_EQ (tabs.getTabNames()[tabs.fixedTabCount], "Phones");
    EXPECT_EQ (tabs.getTabNames()[tabs.fixedTabCount + 1], "Main");
    const auto title = otherBus()->find (mixer)->nickname() + " - Phones Mix";
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return deviceWindow().getMixerPages()[0]->getTitle().toStdString() == title; }))
        << deviceWindow().getMixerPages()[0]->getTitle();

    // What the first load wrote: the stream configuration, the router, unity for channels 0-9.
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->eap_row (mixer, 3)[9] == 16384; }));
    const std::vector<uint32_t> unity = { 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384, 0, 0, 0, 0, 0, 0, 0, 0 };
    for (uint32_t output = 0; output < 4; ++output)
        EXPECT_EQ (kernel->eap_row (mixer, output), unity) << output;
    const auto& model = deviceWindow().getBlender().getModel();
    for (uint32_t mode = 0; mode < 3; ++mode) {
        const auto& router = model.modes[mode].activeRouter;
        ASSERT_EQ (router.count, 32u);
        std::vector<uint32_t> block (&router.count, &router.count + 1 + router.count);
        EXPECT_EQ (kernel->eap_router (mixer, mode), block) << mode;
        const auto streams = kernel->eap_stream_config (mixer, mode);
        ASSERT_GE (streams.size(), 2u);
        EXPECT_EQ (streams[0], model.modes[mode].streamConfig.tx);
        EXPECT_EQ (streams[1], model.modes[mode].streamConfig.rx);
    }

    ASSERT_TRUE (selectAndWait (quennet, 0));
    ASSERT_TRUE (selectAndWait (mixer, 2));
}

TEST_F (MixerPanelTest, LeavingAMixerPageForADeviceWithoutMixersShowsTheGeneralPage)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    const auto quennet = plug (mixer_kind::quennet);
    openPanel();
    ASSERT_TRUE (panelShows (2));
    ASSERT_TRUE (selectAndWait (mixer, 2));
    auto& tabs = deviceWindow().getTabs();
    showMixerPage (1);
    ASSERT_EQ (tabs.getCurrentTabIndex(), tabs.fixedTabCount + 1);

    ASSERT_TRUE (selectAndWait (quennet, 0));
    EXPECT_EQ (tabs.getCurrentTabIndex(), 0);
    EXPECT_EQ (tabs.getCurrentContentComponent(), &generalPage());
    EXPECT_TRUE (generalPage().isVisible());
}

TEST_F (MixerPanelTest, EachControlWritesExactlyItsCoefficientsAndRouter)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (1));
    ASSERT_TRUE (selectAndWait (mixer, 2));

    struct Case {
        const char* what;
        std::function<void (DeviceMixerComponent&, DeviceMixerComponent&)> act;
        uint32_t output;
        std::vector<uint32_t> row;
    };
    const uint32_t u = 16384;
    const Case cases[] = {
        { "fader of Phones channel 2 to +6 dB", [] (auto& phones, auto&) { phones.getStrip (2)->getFader().setValue (130, juce::sendNotificationSync); },
          0, { u, u, 32690, u, u, u, u, u, u, u, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "pan of Phones channel 1 halfway left", [] (auto& phones, auto&) { phones.getStrip (1)->getPanKnob().setValue (-25, juce::sendNotificationSync); },
          0, { u, 8192, 32690, u, u, u, u, u, u, u, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "mute of Main channel 3", [] (auto&, auto& main) { main.getStrip (3)->getMuteButton().setToggleState (true, juce::sendNotificationSync); },
          3, { u, u, u, 0, u, u, u, u, u, u, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "solo of Main channel 5", [] (auto&, auto& main) { main.getStrip (5)->getSoloButton().setToggleState (true, juce::sendNotificationSync); },
          2, { 0, 0, 0, 0, 0, u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "solo off again", [] (auto&, auto& main) { main.getStrip (5)->getSoloButton().setToggleState (false, juce::sendNotificationSync); },
          2, { u, u, u, 0, u, u, u, u, u, u, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { "master mute of Phones", [] (auto& phones, auto&) { phones.getMaster().getMuteButton().setToggleState (true, juce::sendNotificationSync); },
          1, std::vector<uint32_t> (18, 0) },
    };
    for (const auto& c : cases) {
        auto pages = deviceWindow().getMixerPages();
        c.act (*pages[0], *pages[1]);
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->eap_row (mixer, c.output) == c.row; }, std::chrono::seconds (5))) << c.what;
    }

    // Direct out of Main switches router entries 22 and 23 (Out 1/2 from the host instead of the
    // mixer) in every rate mode, and nothing else.
    auto& main = *deviceWindow().getMixerPages()[1];
    const auto before = kernel->eap_router (mixer, 2);
    main.getDirectOutButton().setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->eap_router (mixer, 2).at (1 + 22) == 0x40b0; }));
    for (uint32_t mode = 0; mode < 3; ++mode) {
        auto expected = before;
        expected.at (1 + 22) = 0x40b0;
        expected.at (1 + 23) = 0x41b1;
        EXPECT_EQ (kernel->eap_router (mixer, mode), expected) << mode;
    }
    main.getDirectOutButton().setToggleState (false, juce::sendNotificationSync);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return kernel->eap_router (mixer, 0) == before; }));
}

TEST_F (MixerPanelTest, MetersFollowTheMixersPeaks)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (1));
    ASSERT_TRUE (selectAndWait (mixer, 2));
    content->setVisible (true);
    auto& page = showMixerPage (1);
    ASSERT_TRUE (page.isEnabled());

    kernel->eap_set_peak (mixer, 2, 4095);  // Main channel 2 (peak 2), at unity: factor 0.5
    kernel->eap_set_peak (mixer, 22, 4095); // Main's master: its first peak on the right meter
    kernel->eap_set_peak (mixer, 23, 0);
    kernel->eap_set_saturation (mixer, 0x4); // bit mixer + 1 (mixer 1): the left lamp
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getStrip (2)->getMeter().getLevel() == 62; }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getMaster().getRightMeter().getLevel() == 86; }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getMaster().getLeftMeter().getLevel() == 0; }));
    EXPECT_GT (page.getMaster().getLeftMeter().getClip(), 0);

    // A muted channel's meter falls to nothing.
    page.getStrip (2)->getMuteButton().setToggleState (true, juce::sendNotificationSync);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return page.getStrip (2)->getMeter().getLevel() == 0; }));
}

TEST_F (MixerPanelTest, AChangeSurvivesTheDeviceLeavingAndComingBackAndARestartOfThePanel)
{
    const auto mixer = plug (mixer_kind::zelk_i);
    openPanel();
    ASSERT_TRUE (panelShows (1));
    ASSERT_TRUE (selectAndWait (mixer, 2));
    deviceWindow().getMixerPages()[0]->getStrip (4)->getFader().setValue (77, juce::sendNotificationSync);
    const auto moved = mixer::toCoefficient (mixer::gainCoefficientOf (77));
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return kernel->eap_row (mixer, 0)[4] == moved; }));

    // The driver object goes away and comes back: the device leaves and returns as a new object
    // with the same GUID, and gets its mixer back as it was left.
    kernel->unload_driver();
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return mixerPageCount() == 0 || deviceWindow().getBlender().device().get() == nullptr; }));
    kernel->load_driver();
    ASSERT_TRUE (panelShows (1));
    ASSERT_TRUE (cpl_test::pumpUntil ([&] {
        auto pages = deviceWindow().getMixerPages();
        return deviceWindow().getBlender().device() && pages.size() == 2 && pages[0]->getNumChannels() == 10
            && pages[0]->getStrip (4)->getFader().getValue() == 77.0;
    })) << describeBlender();
    EXPECT_EQ (deviceWindow().getBlender().getSource(), "settings");

    // A new panel finds it in the settings file.
    content.reset();
    mixer::EapProperties::getInstance()->closeFiles();
    openPanel();
    ASSERT_TRUE (panelShows (1));
    ASSERT_TRUE (selectAndWait (mixer, 2));
    EXPECT_EQ (deviceWindow().getBlender().getSource(), "settings");
    EXPECT_EQ (deviceWindow().getMixerPages()[0]->getStrip (4)->getFader().getValue(), 77.0);
    EXPECT_EQ (kernel->eap_row (mixer, 0)[4], moved);
}
