#pragma once

// Runs the kernel log client against the simulated log service on a manual kernel clock, so
// the client's 1 s wait for the service takes no real time. Every test ends unconnected with
// no service registered, whatever it left behind.

#include "PWB_DriverLib.h"
#include "logservice/PWBDriverLogService.h"

#include <gtest/gtest.h>
#include <kern/Clock.h>
#include <kern/Registry.h>

#include <future>

class LogClientTest : public ::testing::Test {
protected:
    static constexpr uint64_t kStartNs = 5'000'000'000;

    zelk::sim::PWBDriverLogService* startService(const zelk::sim::LogServiceOptions& options = {})
    {
        stopService();
        m_service = zelk::sim::PWBDriverLogService::create(options);
        EXPECT_NE(m_service, nullptr);
        // Matching of the new service holds it for a moment; let that settle so retain counts
        // show only the log client's reference.
        EXPECT_TRUE(kern::Registry::wait_quiet());
        return m_service;
    }

    void stopService()
    {
        if (!m_service)
            return;
        m_service->terminate(kIOServiceSynchronous);
        m_service->release();
        m_service = nullptr;
    }

    void TearDown() override
    {
        while (krel::PWB_CloseConnection() == kIOReturnSuccess) {
        }
        stopService();
    }

    // Both guards read zero through the null states' words.
    static bool unconnectedFlags()
    {
        return *krel::g_PWB_Std_Log_Flags == 0 && *krel::g_PWB_Rlt_Log_Flags == 0;
    }

    // Opens on another thread; the manual clock must be advanced for a wait to end.
    static std::future<IOReturn> openAsync() { return std::async(std::launch::async, krel::PWB_OpenConnection); }

    kern::ManualClock m_clock { kStartNs };
    kern::ScopedClock m_scopedClock { m_clock };
    zelk::sim::PWBDriverLogService* m_service = nullptr;
};
