#pragma once
// Runs the user log client against a log kernel in the test process, over a socket in a
// temporary folder. Every test ends unconnected (the library's state is one per process).

#include "LogKernel.h"
#include "PWB_UserLib.h"

#include <gtest/gtest.h>

#include <string>

namespace userlog_test {

// The socket the library was pointed at (ZELKFW_KERNEL_SOCKET, set before any IOKit call).
const std::string& socket_path();

class UserLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_kernel = LogKernel::start(socket_path(), error);
        ASSERT_TRUE(m_kernel) << error;
    }

    void TearDown() override
    {
        while (krel::PWB_CloseConnection() == kIOReturnSuccess) {
        }
        m_kernel.reset();
    }

    // Publishes a service with every category enabled on both channels.
    void publishEnabled(const zelk::sim::LogServiceOptions& options = {})
    {
        m_kernel->publish(options);
        m_kernel->standard().set_enable_flags(0xFFFFFFFF);
        m_kernel->realtime().set_enable_flags(0xFFFFFFFF);
    }

    static bool unconnectedFlags() { return *krel::g_PWB_Std_Log_Flags == 0 && *krel::g_PWB_Rlt_Log_Flags == 0; }

    LogKernel& kernel() { return *m_kernel; }

    std::unique_ptr<LogKernel> m_kernel;
};

} // namespace userlog_test
