// Start of the driver object: a start that fails after taking the single-instance flag gives it
// back; the object that then starts wakes the settings daemon once; a second object is refused.

#include <IOKit/IOService.h>
#include <kern/Log.h>
#include <kern/Registry.h>

#include <settingsd/SettingsDaemonListener.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "SornInterfaceDevice.h"
#include "ZelkFireWirePersonalities.h"

namespace {

using namespace std::chrono_literals;

TEST(KextStart, AFailedStartLetsALaterDriverObjectStartAndWakeTheDaemonOnce)
{
    kern::set_log_to_stderr(false);
    const auto dir = std::filesystem::temp_directory_path() / ("kext-start-" + std::to_string(::getpid()));
    const std::string path = (dir / "settingsd.sock").string();
    int error = 0;
    auto daemon = zelk::sim::SettingsDaemonListener::create(path, error);
    ASSERT_TRUE(daemon) << error;
    ::setenv("ZELKFW_SETTINGSD_SOCKET", path.c_str(), 1);
    IOService* root = kern::Registry::root();

    // An object without its work loop fails after the single-instance flag was taken.
    ZelkFireWire* broken = OSTypeAlloc(ZelkFireWire);
    ASSERT_TRUE(static_cast<IOService*>(broken)->IOService::init(nullptr));
    EXPECT_FALSE(broken->initHardware(root));
    EXPECT_EQ(sMainInterfaceSelected.load(), 0u);
    EXPECT_EQ(gpZelkFireWire.load(), nullptr);
    broken->release();
    EXPECT_EQ(daemon->connections(), 0u);

    // The driver object of the personality then starts and wakes the daemon once.
    ZelkFireWireRegisterPersonalities();
    ASSERT_TRUE(kern::Registry::wait_quiet(10s));
    ZelkFireWire* driver = gpZelkFireWire.load();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(daemon->wait_for_connections(1, 10s));

    // A second object never starts; the first keeps running.
    ZelkFireWire* second = OSTypeAlloc(ZelkFireWire);
    ASSERT_TRUE(second->init(nullptr));
    EXPECT_FALSE(second->start(root));
    second->release();
    EXPECT_EQ(gpZelkFireWire.load(), driver);
    EXPECT_EQ(daemon->connections(), 1u);

    daemon.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace
