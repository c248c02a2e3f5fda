// Opening and closing the user log client against a log kernel: with and without the service,
// nesting, and every way the first open can fail.

#include "UserLogFixture.h"

#include <IOKit/ZelkIOKitTesting.h>

namespace userlog_test {
namespace {

using zelk::sim::LogServiceOptions;

TEST_F(UserLogTest, WithoutTheServiceOpenFailsQuietlyAndNothingIsLogged)
{
    enum class Setting { NoKernelHost, NoLogService };
    // Two passes over one fixture: each must end with a failed open, zero flag words, dropped
    // posts, a failed close and no text on standard error.
    for (Setting setting : { Setting::NoKernelHost, Setting::NoLogService }) {
        SCOPED_TRACE(setting == Setting::NoKernelHost ? "no kernel host" : "no log service");
        // Only the first pass drops the kernel that the fixture's setup started, and nothing in
        // either pass publishes a log service.
        if (setting == Setting::NoKernelHost)
            m_kernel.reset();

        // Standard error is captured before the open, so the last check covers the failed open,
        // both posts and the failed close: none of them may print anything.
        testing::internal::CaptureStderr();
        EXPECT_EQ(krel::PWB_OpenConnection(), kIOReturnError);
        EXPECT_TRUE(unconnectedFlags());
        // These posts are made while both flag words read zero, so no entry can reach any ring.
        krel::PWB_StdMsg(kPWBCatError, 1, 0, 0, 0, 0);
        krel::PWB_RltMsg(kPWBCatError, 1, 0, 0, 0, 0);
        // The failed open never raised the open count, so there is nothing to close and the close
        // reports an error.
        EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError) << "the failed open holds no reference";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(UserLogTest, TheFlagsNameTheServicesOwnEnableWords)
{
    kernel().publish();
    // The enable words are set before the open; after it, each mapped flag word must equal the OR
    // of the categories set here for its channel.
    kernel().standard().set_enable_flags(kPWBCatDeviceAccess | kPWBCatTrace);
    kernel().realtime().set_enable_flags(kPWBCatMIDI | kPWBCatError);
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    // Every process connection is a single user client of the service.
    EXPECT_EQ(kernel().open_user_clients(), 1u);
    EXPECT_EQ(*krel::g_PWB_Std_Log_Flags, 0x10100u);
    EXPECT_EQ(*krel::g_PWB_Rlt_Log_Flags, 0x4040u);

    // The same memory: a change in the kernel shows at once, with no request.
    kernel().standard().set_enable_flags(kPWBCatError);
    kernel().realtime().set_enable_flags(0);
    EXPECT_EQ(*krel::g_PWB_Std_Log_Flags, 0x40u);
    EXPECT_EQ(*krel::g_PWB_Rlt_Log_Flags, 0u);

    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_EQ(kernel().open_user_clients(), 0u);
}

TEST_F(UserLogTest, OpensNestAndTheLastCloseReturnsToTheNullState)
{
    publishEnabled();
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    // The second open only raises the count: the kernel still sees a single user client.
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    EXPECT_EQ(kernel().open_user_clients(), 1u) << "one connection for every open";

    // The first close only lowers the count, so the flags stay mapped and a post still lands in
    // the ring.
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_EQ(*krel::g_PWB_Std_Log_Flags, 0xFFFFFFFFu) << "still connected";
    krel::PWB_StdMsg(kPWBCatTrace, 7, 0, 0, 0, 0);
    EXPECT_EQ(kernel().standard().read_new().size(), 1u);

    // The last close unmaps the state, so the flag words read zero again.
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnSuccess);
    EXPECT_TRUE(unconnectedFlags());
    EXPECT_EQ(kernel().open_user_clients(), 0u);
    krel::PWB_StdMsg(kPWBCatTrace, 8, 0, 0, 0, 0);
    krel::PWB_RltMsg(kPWBCatTrace, 8, 0, 0, 0, 0);
    // Write counts are not reset by read_new, so the sum of one is the post made before the last
    // close; the two posts after it are dropped.
    EXPECT_EQ(kernel().standard().write_count() + kernel().realtime().write_count(), 1u);
    // A close at a count of zero is refused with an error rather than taking the count below zero.
    EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError);

    // Open again after the last close: a new connection.
    ASSERT_EQ(krel::PWB_OpenConnection(), kIOReturnSuccess);
    // The service still holds every enable bit that publishEnabled set, so the new mapping shows
    // them at once.
    EXPECT_EQ(*krel::g_PWB_Rlt_Log_Flags, 0xFFFFFFFFu);
    EXPECT_EQ(kernel().open_user_clients(), 1u);
}

TEST_F(UserLogTest, AFailedOpenReportsWhyAndHoldsNoConnection)
{
    struct Case {
        const char* what;
        LogServiceOptions options;
        IOReturn injectedMapResult;
        IOReturn expected;
    };
    // Builds a default LogServiceOptions and applies one change to it, so each case below differs
    // from the defaults in a single field.
    const auto options = [](auto change) {
        LogServiceOptions o;
        change(o);
        return o;
    };
    const Case cases[] = {
        { "protocol 0x3004", options([](auto& o) { o.protocol_version_reply = 0x3004; }), kIOReturnSuccess,
          kPWBReturnBadMessageID },
        { "version call fails with its own code", options([](auto& o) { o.fail_version_request = true; }),
          kIOReturnSuccess, kIOReturnNotReady },
        { "standard state not lent", options([](auto& o) { o.refuse_log_state_tag = kPWBTagStd; }),
          kIOReturnSuccess, kIOReturnError },
        { "real-time state not lent after the standard one",
          options([](auto& o) { o.refuse_log_state_tag = kPWBTagRlt; }), kIOReturnSuccess, kIOReturnError },
        { "mapping ends before the enable word", options([](auto& o) { o.log_state_map_bytes = 84; }),
          kIOReturnSuccess, kIOReturnVMError },
        { "map call fails with its own code", {}, kIOReturnNoResources, kIOReturnNoResources },
    };
    // Each case publishes a fresh service; publish withdraws the previous case's service first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        publishEnabled(c.options);
        ZelkIOKitInjectResult("IOConnectMapMemory64", c.injectedMapResult);
        EXPECT_EQ(krel::PWB_OpenConnection(), c.expected);
        // Injections are cleared straight after the open, so none carries into the checks below or
        // into the next case.
        ZelkIOKitClearInjections();

        // Whatever step failed, the open must leave nothing behind: zero flag words, no user
        // client, posts dropped and no reference for a close to release.
        EXPECT_TRUE(unconnectedFlags());
        EXPECT_EQ(kernel().open_user_clients(), 0u);
        krel::PWB_StdMsg(kPWBCatError, 1, 0, 0, 0, 0);
        krel::PWB_RltMsg(kPWBCatError, 1, 0, 0, 0, 0);
        EXPECT_EQ(kernel().standard().write_count() + kernel().realtime().write_count(), 0u);
        EXPECT_EQ(krel::PWB_CloseConnection(), kIOReturnError);
    }
}

} // namespace
} // namespace userlog_test
