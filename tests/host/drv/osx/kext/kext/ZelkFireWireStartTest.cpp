// Start and stop of the driver object: a start that fails after taking the single-instance flag
// gives it back; the object that then starts wakes the settings daemon once; a second object is
// refused; a stopped object gives the flag back, so the driver matched again starts anew.

#include <IOKit/IOService.h>
#include <kern/Log.h>
#include <kern/Registry.h>

#include <settingsd/SettingsDaemonListener.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "SornInterfaceDevice.h"
#include "ZelkFireWirePersonalities.h"

namespace {

using namespace std::chrono_literals;

// A settings daemon in a temporary folder, which the driver's wake-up reaches. Each test leaves
// the driver unloaded, as it found it.
class KextStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        kern::set_log_to_stderr(false);
        m_dir = std::filesystem::temp_directory_path() / ("kext-start-" + std::to_string(::getpid()));
        const std::string path = (m_dir / "settingsd.sock").string();
        int error = 0;
        m_daemon = zelk::sim::SettingsDaemonListener::create(path, error);
        ASSERT_TRUE(m_daemon) << error;
        ::setenv("ZELKFW_SETTINGSD_SOCKET", path.c_str(), 1);
    }

    void TearDown() override
    {
        // Unloaded as the driver package is: the running object terminated, the personalities
        // forgotten.
        EXPECT_TRUE(ZelkFireWireUnload());
        m_daemon.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Offers the personalities and waits for matching to settle.
    static void load_driver()
    {
        ZelkFireWireRegisterPersonalities();
        ASSERT_TRUE(kern::Registry::wait_quiet(10s));
    }

    std::filesystem::path m_dir;
    std::unique_ptr<zelk::sim::SettingsDaemonListener> m_daemon;
};

TEST_F(KextStart, AFailedStartLetsALaterDriverObjectStartAndWakeTheDaemonOnce)
{
    IOService* root = kern::Registry::root();

    // An object without its work loop fails after the single-instance flag was taken.
    ZelkFireWire* broken = OSTypeAlloc(ZelkFireWire);
    ASSERT_TRUE(static_cast<IOService*>(broken)->IOService::init(nullptr));
    EXPECT_FALSE(broken->initHardware(root));
    EXPECT_EQ(sMainInterfaceSelected.load(), 0u);
    EXPECT_EQ(gpZelkFireWire.load(), nullptr);
    broken->release();
    EXPECT_EQ(m_daemon->connections(), 0u);

    // The driver object of the personality then starts and wakes the daemon once.
    load_driver();
    ZelkFireWire* driver = gpZelkFireWire.load();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(m_daemon->wait_for_connections(1, 10s));

    // A second object never starts, and freeing it leaves the first one's flag; the first keeps
    // running.
    ZelkFireWire* second = OSTypeAlloc(ZelkFireWire);
    ASSERT_TRUE(second->init(nullptr));
    EXPECT_FALSE(second->start(root));
    second->release();
    EXPECT_EQ(sMainInterfaceSelected.load(), 1u);
    EXPECT_EQ(gpZelkFireWire.load(), driver);
    EXPECT_EQ(m_daemon->connections(), 1u);
}

TEST_F(KextStart, ADriverObjectStartedAfterAStoppedOneSelectsTheInterfaceAgain)
{
    load_driver();
    ZelkFireWire* first = gpZelkFireWire.load();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(m_daemon->wait_for_connections(1, 10s));

    // Held past its stop, as a client's reference would hold it (and so its address stays its
    // own for the comparison below).
    first->retain();
    ASSERT_TRUE(first->terminate(kIOServiceSynchronous));
    ASSERT_TRUE(kern::Registry::wait_quiet(10s));
    EXPECT_EQ(sMainInterfaceSelected.load(), 0u) << "the stopped object gave the interface back";

    // The driver matched again in the same kernel: a new object takes the interface and wakes
    // the daemon again.
    ZelkFireWireRemovePersonalities();
    load_driver();
    ZelkFireWire* next = gpZelkFireWire.load();
    EXPECT_NE(next, first);
    EXPECT_NE(next, nullptr);
    EXPECT_EQ(sMainInterfaceSelected.load(), 1u);
    EXPECT_TRUE(m_daemon->wait_for_connections(2, 10s));

    // The old object's last reference going leaves the new one's flag alone.
    first->release();
    EXPECT_EQ(sMainInterfaceSelected.load(), 1u);
    EXPECT_EQ(gpZelkFireWire.load(), next);
}

} // namespace
