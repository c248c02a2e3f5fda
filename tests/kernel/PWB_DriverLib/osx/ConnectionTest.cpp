/*
 * Checks how the kernel log client opens and closes its connection to the simulated log service:
 * the constants it must share with the service, the one-second wait for a service on the fixture's
 * manual clock, counted opens where only the first talks to the service and only the last close
 * disconnects, and failed or concurrent opens. After any failure or final close, both flag
 * pointers must point back at words reading zero, which unconnectedFlags checks. The service's
 * retain count must also return to its value before the open.
 */
#include "LogClientFixture.h"

#include <chrono>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using zelk::sim::LogServiceOptions;
namespace wire = zelk::sim::log_wire;

TEST(LogClientNames, AgreeWithTheServiceProtocol)
{
    EXPECT_STREQ(kPWBServiceClassName, wire::kServiceClassName);
    EXPECT_EQ(kPWBProtocolVersion, 0x3005u);
    EXPECT_EQ(kPWBServiceMessageType, 0x4B2E6F19u);
    EXPECT_EQ(kPWBTagStd, 0x444E5453u);
    EXPECT_EQ(kPWBTagRlt, 0x4C414552u);
    // The memcmp checks tie each tag's bytes in memory to its text, which the value comparisons
    // above do not.
    EXPECT_EQ(std::memcmp(&kPWBTagStd, "STND", 4), 0);
    EXPECT_EQ(std::memcmp(&kPWBTagRlt, "REAL", 4), 0);
    // Message ids put the first argument above 13 low bits that hold the second: 210 << 13 is
    // 0x1A4000, and 8191, the largest 13-bit value, fills the low bits to give 0x1A5FFF.
    EXPECT_EQ(krel::PWB_MessageId(210, 8191), 0x1A5FFFu);
}

TEST_F(LogClientTest, CloseWithoutAnOpenReferenceFailsAndChangesNothing)
{
    EXPECT_TRUE(unconnectedFlags());
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError);
    EXPECT_TRUE(unconnectedFlags());
}

TEST_F(LogClientTest, OpenWithoutAServiceFailsAfterOneSecond)
{
    auto open = openAsync();
    // Waits until the open thread is blocked on the manual clock, so the advances below are
    // measured from the start of its wait.
    ASSERT_TRUE(m_clock.wait_for_waiters(1));
    // One nanosecond short of 1 s, the open must still be waiting. The advance of 1 that follows
    // reaches exactly 1 s and must end the open with kIOReturnError.
    m_clock.advance(999'999'999);
    EXPECT_EQ(open.wait_for(20ms), std::future_status::timeout) << "gave up before 1 s";
    m_clock.advance(1);
    ASSERT_EQ(open.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(open.get(), kIOReturnError);
    EXPECT_TRUE(unconnectedFlags());
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError);
}

TEST_F(LogClientTest, OpenFindsAServiceRegisteredWhileItWaits)
{
    auto open = openAsync();
    ASSERT_TRUE(m_clock.wait_for_waiters(1));
    // Halfway through the wait, registering the service must let the waiting open succeed without
    // any more clock time.
    m_clock.advance(500'000'000);
    auto* service = startService();
    ASSERT_EQ(open.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(open.get(), kIOReturnSuccess);
    // On success, the flag pointers point straight at the enable words inside the service's two
    // shared states.
    EXPECT_EQ(krel::g_PWB_Std_Log_Flags, &service->standard().state()->enable_flags);
    EXPECT_EQ(krel::g_PWB_Rlt_Log_Flags, &service->realtime().state()->enable_flags);
}

TEST_F(LogClientTest, OpensAreCountedAndTheLastCloseDisconnects)
{
    auto* service = startService();
    // The retain count before any open. The checks below then see only the client's own hold,
    // which is one reference however many opens are counted.
    const int unheld = service->getRetainCount();
    service->standard().set_enable_flags(0x140);
    service->realtime().set_enable_flags(0x20);

    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    EXPECT_EQ(service->getRetainCount(), unheld + 1);
    EXPECT_EQ(service->requests(), 3u); // version, then both log states
    EXPECT_EQ(*krel::g_PWB_Std_Log_Flags, 0x140u);
    EXPECT_EQ(*krel::g_PWB_Rlt_Log_Flags, 0x20u);

    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    EXPECT_EQ(service->requests(), 3u) << "a further open only counts";
    EXPECT_EQ(service->getRetainCount(), unheld + 1);

    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_EQ(*krel::g_PWB_Std_Log_Flags, 0x140u) << "one reference is still open";

    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_TRUE(unconnectedFlags());
    EXPECT_EQ(service->getRetainCount(), unheld);
    EXPECT_EQ(service->standard().enable_flags(), 0x140u) << "close leaves the service's words alone";
    EXPECT_EQ(service->requests(), 3u) << "close sends nothing";

    // A close past the last counted open fails.
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError);

    // A later open connects again from scratch.
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    // Reconnecting repeats all three requests, taking the count from 3 to 6.
    EXPECT_EQ(service->requests(), 6u);
    EXPECT_EQ(*krel::g_PWB_Std_Log_Flags, 0x140u);
}

// One parameter case: a name for the test, options that make the simulated service break one step
// of the open, and the result the open must return.
struct FailingService {
    const char* name;
    LogServiceOptions options;
    IOReturn expected;
};

// Gives gtest the case's name to print for the parameter.
void PrintTo(const FailingService& service, std::ostream* out)
{
    *out << service.name;
}

class LogClientFailureTest : public LogClientTest, public ::testing::WithParamInterface<FailingService> {};

TEST_P(LogClientFailureTest, AFailedOpenKeepsNoConnection)
{
    auto* service = startService(GetParam().options);
    // All flags are on, so a pointer left at the service's state after the failure would make
    // unconnectedFlags fail.
    service->standard().set_enable_flags(0xFFFFFFFF);
    service->realtime().set_enable_flags(0xFFFFFFFF);
    const int unheld = service->getRetainCount();

    // Whichever step fails, the steps that succeeded before it must leave no flag pointer and no
    // retain behind.
    EXPECT_EQ(krel::PWB_OpenConnection(), GetParam().expected);
    EXPECT_TRUE(unconnectedFlags());
    EXPECT_EQ(service->getRetainCount(), unheld) << "the service is released";
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError) << "no reference is left open";

    // A post that slipped past a guard just before the failure touches neither ring.
    krel::PWB_StdMsg(kPWBCatError, 1, 0, 0, 0, 0);
    krel::PWB_RltMsg(kPWBCatError, 1, 0, 0, 0, 0);
    EXPECT_EQ(service->standard().write_count(), 0u);
    EXPECT_EQ(service->realtime().write_count(), 0u);
}

// Only the older protocol version is answered with kIOReturnBadMessageID; every other broken step
// gives kIOReturnError.
INSTANTIATE_TEST_SUITE_P(
    Services, LogClientFailureTest,
    ::testing::Values(
        FailingService { "VersionRequestFails", { 0, 0, true, 0, 0 }, kIOReturnError },
        FailingService { "OlderProtocol", { 0, 0x3004, false, 0, 0 }, kIOReturnBadMessageID },
        FailingService { "StandardStateRefused", { 0, 0, false, wire::kTagStd, 0 }, kIOReturnError },
        FailingService { "RealTimeStateRefusedAfterStandard", { 0, 0, false, wire::kTagRlt, 0 }, kIOReturnError },
        FailingService { "StandardStateAtAddressZero", { 0, 0, false, 0, wire::kTagStd }, kIOReturnError },
        FailingService { "RealTimeStateAtAddressZero", { 0, 0, false, 0, wire::kTagRlt }, kIOReturnError }),
    [](const ::testing::TestParamInfo<FailingService>& info) { return std::string(info.param.name); });

TEST_F(LogClientTest, ALogStateWithoutARingIsRefused)
{
    auto* service = startService();
    // A real-time state with no ring entries makes the whole open fail. The standard flags are set
    // so that a standard pointer kept by mistake would show in unconnectedFlags.
    service->realtime().state()->entries = 0;
    service->standard().set_enable_flags(0x40);
    EXPECT_EQ(krel::PWB_OpenConnection(), kIOReturnError);
    EXPECT_TRUE(unconnectedFlags());
}

TEST_F(LogClientTest, ConcurrentFirstOpensShareOneConnection)
{
    auto* service = startService();
    std::vector<std::future<IOReturn>> opens;
    for (int i = 0; i < 8; ++i)
        opens.push_back(openAsync());
    for (auto& open : opens)
        EXPECT_EQ(open.get(), kIOReturnSuccess);
    EXPECT_EQ(service->requests(), 3u) << "only the first open asks the service";
    // Eight opens race, and exactly one connects while the other seven only count. After seven
    // closes the pointers still point at the service, and only the eighth close disconnects.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_EQ(krel::g_PWB_Std_Log_Flags, &service->standard().state()->enable_flags);
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_TRUE(unconnectedFlags());
}

} // namespace
