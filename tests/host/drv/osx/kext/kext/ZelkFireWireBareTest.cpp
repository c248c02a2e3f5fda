// The driver with neither the driver log service nor the settings daemon: it starts, takes a
// mixer and restarts as usual.

#include "DriverRig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kexttest {
namespace {

TEST(KextBare, RunsWithoutLogServiceOrSettingsDaemon)
{
    const auto absent = std::filesystem::temp_directory_path() / ("kext-bare-" + std::to_string(::getpid())) / "none.sock";
    ::setenv("ZELKFW_SETTINGSD_SOCKET", absent.c_str(), 1);
    kern::set_log_to_stderr(false);

    DriverRig rig;
    ASSERT_NE(rig.driver(), nullptr);
    sim::SornMixer* mixer = rig.plug(sim::make_mixer(sim::Product::zelk_quennet, 1));
    ASSERT_TRUE(rig.wait_settled());
    EXPECT_EQ(rig.read<uint32_t>([](ZelkFireWire& d) { return d.DeviceRecord(0).state; }), krel::sorn::kDeviceStateNormal);
    EXPECT_EQ(rig.owner(mixer), rig.expected_owner(0));
}

} // namespace
} // namespace kexttest
