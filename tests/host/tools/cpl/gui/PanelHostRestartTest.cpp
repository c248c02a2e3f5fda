// The control panel's components in this process against zelkfw-kerneld as a process of its own
// that stops (SIGTERM) and starts again on the same socket, twice: the device list and the master
// box empty when the host goes and fill again when it returns, without a restart of the panel,
// and the device window then works with the new host (a new name reaches the driver and comes
// back), as does the mixer page of the device. Restarted ten times with every core busy during
// the restart's first seconds, the lock indicator, the device rows and the General page show the
// lock the driver reads from the mixers.

#include "JuceTestEnvironment.h"
#include "PanelViews.h"
#include "../../../../integration/ChildProcess.h"

#include <ContentComp.h>
#include <DeviceRowComponent.h>
#include <DeviceWindow.h>
#include <EapProperties.h>
#include <SornRegisterMap.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

class PanelHostRestartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/panel-restart-XXXXXX";
        ASSERT_NE (::mkdtemp (dir), nullptr);
        m_dir = dir;
        const std::string socket = m_dir + "/kernel.sock";
        ::setenv ("ZELKFW_KERNEL_SOCKET", socket.c_str(), 1);
        m_env = { "ZELKFW_KERNEL_SOCKET=" + socket, "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        m_defaults = std::make_unique<cpl_test::ScopedDefaults>();
        mixer::EapProperties::getInstance()->closeFiles();
        mixer::EapProperties::getInstance()->setBaseFolder (juce::File (m_dir + "/config"));
        startHost();
    }
    void TearDown() override
    {
        m_content.reset();
        cpl_test::pumpFor (20ms);
        mixer::EapProperties::getInstance()->closeFiles();
        mixer::EapProperties::getInstance()->setBaseFolder (cpl_test::mixerSettingsFolder());
        m_host.reset();
        m_defaults.reset();
        std::system (("rm -rf -- '" + m_dir + "'").c_str());
    }

    void startHost (const std::string& mixers = "zelk-i")
    {
        ++m_starts;
        m_host = std::make_unique<ChildProcess> (std::vector<std::string> { ZELKFW_KERNELD, "--mixers", mixers, "--log",
                                                                            m_dir + "/kernel-" + std::to_string (m_starts) + ".log" },
                                                 m_env);
        ASSERT_TRUE (m_host->wait_for_stdout ("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }

    void stopHost()
    {
        EXPECT_EQ (m_host->stop (SIGTERM, 20s), 0) << m_host->err();
        m_host.reset();
    }

    BusGeneralComponent& busPage() { return cpl_test::busPage (*m_content); }
    DeviceWindow& deviceWindow() { return *m_content->getDeviceWindow(); }
    DeviceListComponent& deviceList() { return cpl_test::deviceList (*m_content); }
    DeviceGeneralComponent& generalPage() { return cpl_test::generalPage (*m_content); }
    DeviceRowComponent* row (int index) { return cpl_test::deviceRow (*m_content, index); }

    bool panelShows (int devices) { return cpl_test::panelShows (*m_content, devices); }

    void openPanel()
    {
        m_content = std::make_unique<ContentComp> (ContentComp::StartupActions {
            [this] (const juce::String& message) { m_alerts.add (message); }, [this] { ++m_quits; } });
        m_content->setSize (698, 612);
        ASSERT_NE (m_content->getBusWindow(), nullptr) << m_alerts.joinIntoString ("|");
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    int m_starts = 0;
    std::unique_ptr<cpl_test::ScopedDefaults> m_defaults;
    std::unique_ptr<ChildProcess> m_host;
    juce::StringArray m_alerts;
    int m_quits = 0;
    std::unique_ptr<ContentComp> m_content;
};

// Keeps every core of the machine busy while it lives: one spinning shell per core.
class BusyCores {
public:
    BusyCores()
    {
        const long cores = std::max (1L, ::sysconf (_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i)
            m_spinners.push_back (std::make_unique<ChildProcess> (std::vector<std::string> { "/bin/sh", "-c", "while :; do :; done" }));
    }
    ~BusyCores()
    {
        for (auto& spinner : m_spinners)
            spinner->stop (SIGKILL, 20s);
    }

private:
    std::vector<std::unique_ptr<ChildProcess>> m_spinners;
};

} // namespace

TEST_F (PanelHostRestartTest, TheListEmptiesWhenTheHostGoesAndFillsWhenItReturnsAndTheDeviceWindowWorks)
{
    openPanel();
    ASSERT_TRUE (panelShows (1));
    const auto guid = row (0)->getGuid();

    // The Main mixer page is the one shown when the host goes.
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return deviceWindow().getMixerPages().size() == 2; }));
    deviceWindow().getTabs().setCurrentTabIndex (deviceWindow().getTabs().fixedTabCount + 1);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE ("restart " + std::to_string (round));
        stopHost();
        ASSERT_TRUE (panelShows (0));
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return ! generalPage().isEnabled(); }));
        // No mixer page is left to move a fader that reaches nothing: the pages went with the
        // device.
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return deviceWindow().getMixerPages().isEmpty(); }));
        // The window is back on its General page, not on a tab that no longer has a page.
        EXPECT_EQ (deviceWindow().getTabs().getCurrentTabIndex(), 0);

        startHost();
        ASSERT_TRUE (panelShows (1));
        EXPECT_EQ (row (0)->getGuid(), guid);
        EXPECT_EQ (deviceList().getSelectedGuid(), guid);

        // The device window talks to the new host: a name set on the General page reaches the
        // driver and comes back in the list and the master box.
        const juce::String name = "Studio " + juce::String (round);
        auto& field = generalPage().getNicknameField();
        field.setText (name, juce::sendNotificationSync);
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return row (0) != nullptr && row (0)->getDeviceName() == name; }));
        EXPECT_TRUE (cpl_test::pumpUntil ([&] { return busPage().getMasterBox().getText() == name; }));
        // The mixer pages of the device come back too, read from the new host.
        EXPECT_TRUE (cpl_test::pumpUntil ([&] {
            auto pages = deviceWindow().getMixerPages();
            return pages.size() == 2 && pages[1]->getNumChannels() == 10;
        }));
    }
    EXPECT_EQ (m_quits, 0);
    EXPECT_EQ (m_alerts.size(), 0) << m_alerts.joinIntoString ("|");
}

TEST_F (PanelHostRestartTest, StartedWithoutAHostItSaysNoDevicesStaysAndAttachesWhenAHostStarts)
{
    stopHost();
    openPanel();
    // As on a system whose driver is not loaded: the no-devices alert, and the windows are built.
    ASSERT_NE (m_content->getBusWindow(), nullptr) << m_alerts.joinIntoString ("|");
    EXPECT_EQ (m_alerts, juce::StringArray (ContentComp::noDevicesText));
    EXPECT_EQ (m_quits, 0);
    EXPECT_EQ (deviceList().getNumRows(), 0);

    // The host's bus arrives through the kit's matching notifications, and the panel follows it.
    startHost();
    ASSERT_TRUE (panelShows (1));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] {
        auto pages = deviceWindow().getMixerPages();
        return pages.size() == 2 && pages[1]->getNumChannels() == 10;
    }));
    EXPECT_EQ (m_alerts.size(), 1);
    EXPECT_EQ (m_quits, 0);
}

// The host restarts ten times under the panel, with every core busy during the restart's first
// seconds. Once the driver reads a lock from the mixers, the panel shows it within a second: the
// lock indicator, every device row and the General page, and the device model under them.
TEST_F (PanelHostRestartTest, AfterEachRestartUnderLoadThePanelShowsTheLockTheDriverReads)
{
    stopHost();
    startHost ("zelk-i,quennet");
    openPanel();
    ASSERT_TRUE (panelShows (2));

    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE ("restart " + std::to_string (round));
        stopHost();
        ASSERT_TRUE (panelShows (0));
        {
            const BusyCores busy;
            const auto loadEnds = std::chrono::steady_clock::now() + 3s;
            startHost ("zelk-i,quennet");
            ASSERT_TRUE (panelShows (2));
            cpl_test::pumpUntil ([&] { return std::chrono::steady_clock::now() >= loadEnds; }, 3s);
        }

        auto bus = busPage().bus();
        ASSERT_TRUE (bus);
        const auto devices = bus->devices();
        ASSERT_EQ (devices.size(), 2u);
        // A fresh reading: the status registers of the mixers, read by the driver now.
        const auto driverLocked = [&] (const krel::sorn::reference<event_device>& device) {
            krel::uint32 slot = device->idx();
            krel::sorn::ioctl::DEVICE_CLOCK clock {};
            bus->ioctl (krel::sorn::ioctl::kIoctlGetCurrentClockParam, &slot, sizeof (slot), &clock, sizeof (clock));
            return (clock.status & kSORN_STATUS_LOCKED) != 0;
        };
        ASSERT_TRUE (cpl_test::pumpUntil ([&] {
            return std::all_of (devices.begin(), devices.end(), driverLocked);
        })) << "the mixers do not lock";

        const auto modelLocked = [] (const krel::sorn::reference<event_device>& device) {
            return (device->clock_record().status & kSORN_STATUS_LOCKED) != 0;
        };
        const auto shown = [&] {
            return std::all_of (devices.begin(), devices.end(), modelLocked) && row (0) != nullptr && row (0)->isLocked()
                && row (1) != nullptr && row (1)->isLocked() && busPage().getLockStatus().hasMaster()
                && busPage().getLockStatus().isLocked() && generalPage().getClockText() == "Locked";
        };
        EXPECT_TRUE (cpl_test::pumpUntil (shown, 1s))
            << "model " << modelLocked (devices[0]) << modelLocked (devices[1]) << ", rows "
            << (row (0) && row (0)->isLocked()) << (row (1) && row (1)->isLocked()) << ", indicator "
            << busPage().getLockStatus().isLocked() << ", General page " << generalPage().getClockText();
    }
    EXPECT_EQ (m_quits, 0);
    EXPECT_EQ (m_alerts.size(), 0) << m_alerts.joinIntoString ("|");
}
