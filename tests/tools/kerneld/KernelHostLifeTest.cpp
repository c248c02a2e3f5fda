// Kernel hosts started and stopped one after another in the test process, as a test program
// that starts a host per test does: each host runs a driver object of its own.

#include <KernelHost.h>
#include <SornInterfaceDevice.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

// Matches the action signature runAction expects: the second argument carries the std::function
// on_work_loop passes, and the action always reports success.
IOReturn RunFunction(OSObject*, void* function, void*, void*, void*)
{
    (*static_cast<const std::function<void()>*>(function))();
    return kIOReturnSuccess;
}

// Runs f on the driver's work loop; the test reads what f wrote right after the call, so it relies
// on runAction having run f before returning. The const_cast only fits the pointer into the void*
// slot, and RunFunction calls it through a const pointer.
void on_work_loop(ZelkFireWire& driver, const std::function<void()>& f)
{
    driver.getWorkLoop()->runAction(RunFunction, &driver, const_cast<std::function<void()>*>(&f));
}

class KernelHostLife : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zelk-hostlife-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Each host listens in this test's own temporary folder; a failed start is reported and a null
    // pointer returned, on which callers stop.
    std::unique_ptr<kerneld::KernelHost> start()
    {
        kerneld::KernelHostOptions options;
        options.socket_path = m_folder + "/kernel.sock";
        options.settings_daemon = false;
        std::string error;
        std::unique_ptr<kerneld::KernelHost> host = kerneld::KernelHost::start(options, error);
        EXPECT_TRUE(host) << error;
        return host;
    }

    std::string m_folder;
};

TEST_F(KernelHostLife, AHostStartedAfterAnotherRunsANewDriverObjectWithTheStartUpSettings)
{
    std::unique_ptr<kerneld::KernelHost> first = start();
    ASSERT_TRUE(first);
    ZelkFireWire* driver = gpZelkFireWire.load();
    ASSERT_NE(driver, nullptr);
    // Mode 2 differs from the start-up value 1 checked below, so a driver object or setting
    // carried over from the first host would show.
    on_work_loop(*driver, [&] { EXPECT_EQ(driver->SetOpMode(2), kIOReturnSuccess); });

    first.reset();
    EXPECT_EQ(gpZelkFireWire.load(), nullptr) << "the driver object outlived its host";
    EXPECT_EQ(sMainInterfaceSelected.load(), 0u);

    std::unique_ptr<kerneld::KernelHost> second = start();
    ASSERT_TRUE(second);
    ZelkFireWire* next = gpZelkFireWire.load();
    ASSERT_NE(next, nullptr);
    uint32_t mode = ~0u;
    on_work_loop(*next, [&] { next->GetOpMode(&mode); });
    EXPECT_EQ(mode, 1u) << "the second host's driver kept the first host's operation mode";
}

} // namespace
