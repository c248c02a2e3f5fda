// The plug-in's start-up against a running kernel host (zelkfw-kerneld as a child process, no
// mixers): each step that can fail (connection, version check, MIDI info, notification set-up)
// says so on standard error in the plug-in's own words, driven by failures injected into the
// user-side IOKit library.

#include "ChildProcess.h"
#include "SornMIDIDriver.h"

#include <CoreMIDI/CoreMIDI.h>
#include <IOKit/ZelkIOKitTesting.h>
#include <cf/Clock.h>
#include <cf/ManualClock.h>
#include <coremidi/MidiServer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
namespace ioctl = krel::sorn::ioctl;

// Real time, except that a sleep passes at once: the plug-in's 25 MIDI-info attempts, 50 ms
// apart, take no real time, while run-loop time limits still run in real time. Sleeps are short
// waits of the plug-in, never "forever".
class InstantSleepClock final : public cf::Clock {
public:
    uint64_t now_ns() const override { return m_real.now_ns() + m_skipped_ns.load(); }

    int wait_limit_ms(uint64_t deadline_ns) const override
    {
        const uint64_t skipped = m_skipped_ns.load();
        return deadline_ns <= skipped ? 0 : m_real.wait_limit_ms(deadline_ns - skipped);
    }

    void sleep_until_ns(uint64_t deadline_ns) override
    {
        const uint64_t now = now_ns();
        if (deadline_ns > now)
            m_skipped_ns.fetch_add(deadline_ns - now);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (cf::ClockWaiter* waiter : m_waiters)
            waiter->clock_advanced();
    }

    void add_waiter(cf::ClockWaiter& waiter) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiters.push_back(&waiter);
    }

    void remove_waiter(cf::ClockWaiter& waiter) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &waiter));
    }

private:
    cf::SteadyClock m_real;
    std::atomic<uint64_t> m_skipped_ns { 0 };
    std::mutex m_mutex;
    std::vector<cf::ClockWaiter*> m_waiters;
};

// The kernel host, started once for the program; the user side is pointed at it before the
// first IOKit call.
class SornMIDIDriverStart : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char folder[] = "/tmp/zelk-midi-start-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        s_dir = folder;
        const std::string socket = s_dir + "/kernel.sock";
        const std::string daemon = s_dir + "/settingsd.sock";
        ::setenv("ZELKFW_KERNEL_SOCKET", socket.c_str(), 1);
        s_host = new ChildProcess({ ZELKFW_KERNELD, "--mixers", "" },
            { "ZELKFW_KERNEL_SOCKET=" + socket, "ZELKFW_SETTINGSD_SOCKET=" + daemon });
        s_host_ready = s_host->wait_for_stdout("zelkfw-kerneld: ready", 20s);
    }

    static void TearDownTestSuite()
    {
        delete s_host;
        s_host = nullptr;
        std::system(("rm -rf -- '" + s_dir + "'").c_str());
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_host_ready) << s_host->err();
        std::string error;
        m_server = coremidi::MidiServer::create({ "" }, &error);
        ASSERT_TRUE(m_server) << error;
        m_server->start();
    }

    void TearDown() override { ZelkIOKitClearInjections(); }

    static std::string s_dir;
    static ChildProcess* s_host;
    static bool s_host_ready;

    InstantSleepClock m_clock;
    cf::ScopedUserClock m_scoped_clock { m_clock };
    std::unique_ptr<coremidi::MidiServer> m_server;
};

std::string SornMIDIDriverStart::s_dir;
ChildProcess* SornMIDIDriverStart::s_host = nullptr;
bool SornMIDIDriverStart::s_host_ready = false;

// The plug-in's own lines in what went to standard error.
std::vector<std::string> plugin_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.rfind("Zelk FireWire MIDI Driver: ", 0) == 0)
            lines.push_back(line);
    return lines;
}

TEST_F(SornMIDIDriverStart, EachFailingStepSaysSoAndStartStillAnswers0)
{
    struct Case {
        const char* what;
        const char* call;                 // an injected call, or nullptr
        std::optional<uint32_t> selector; // an injected external method
        IOReturn result;
        const char* line;                 // nullptr: start-up goes through
    };
    const Case cases[] = {
        { "nothing fails", nullptr, std::nullopt, kIOReturnSuccess, nullptr },
        { "the user client refuses to open", "IOServiceOpen", std::nullopt, kIOReturnNotPermitted,
            "Zelk FireWire MIDI Driver: Could not connect to the driver." },
        { "the version call fails", nullptr, ioctl::kIoctlGetVersion, kIOReturnNotReady,
            "Zelk FireWire MIDI Driver: Incompatible driver version." },
        { "every MIDI info attempt fails", nullptr, ioctl::kIoctlGetMIDIInfo, kIOReturnNotReady,
            "Zelk FireWire MIDI Driver: Unable to retrieve MIDI info from the driver." },
        // The host answers that the device went, and the connection to it cannot be made again.
        { "the MIDI info's host is gone and cannot be reached again", "IOConnectSetNotificationPort",
            ioctl::kIoctlGetMIDIInfo, kIOReturnNoDevice,
            "Zelk FireWire MIDI Driver: Unable to retrieve MIDI info from the driver." },
        { "the notification port is refused", "IOConnectSetNotificationPort", std::nullopt, kIOReturnNoResources,
            "Zelk FireWire MIDI Driver: Unable to set MIDI data received notification." },
        { "the MIDI event call fails", nullptr, ioctl::kIoctlSetMIDIDataReceivedEvent, kIOReturnBadArgument,
            "Zelk FireWire MIDI Driver: Unable to set MIDI data received notification." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* driver = new SornMIDIDriver;
        MIDIDriverRef self = driver->Self();
        MIDIDeviceListRef kept = MIDIGetDriverDeviceList(self);
        if (c.call)
            ZelkIOKitInjectResult(c.call, c.result);
        if (c.selector)
            ZelkIOKitInjectMethodResult(*c.selector, c.result);

        testing::internal::CaptureStderr();
        EXPECT_EQ((*self)->Start(self, kept), 0);
        const std::vector<std::string> lines = plugin_lines(testing::internal::GetCapturedStderr());
        EXPECT_EQ(lines, c.line ? std::vector<std::string> { c.line } : std::vector<std::string> {});

        ZelkIOKitClearInjections();
        EXPECT_EQ((*self)->Stop(self), 0);
        MIDIDeviceListDispose(kept);
        (*self)->Release(self);
    }
}

} // namespace
