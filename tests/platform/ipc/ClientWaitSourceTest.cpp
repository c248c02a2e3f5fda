// Every wait of client code on a peer goes through ipc/Wait.h, which gives it a deadline and ends
// it on a stop request. This scan of the client sources finds a blocking call that does not: a
// poll, a receive, a wait on a condition without a time, a wait for a signal. A read right after
// wait_readable() takes what has come and does not wait; a framed reply is read whole with
// Channel::receive_reply, never with receive(). A request has one deadline for its whole reply,
// fixed when it is sent: a wait whose deadline is reckoned on its own line (from now) would give
// each part of a reply that comes slowly a new one. The few waits that are not for a peer's reply
// are listed below with the reason.

#include "../SourceScan.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const std::regex kWaitReadable(R"(wait_readable\s*\()");
const std::regex kRead(R"((^|[^A-Za-z_])recv\s*\()");
const std::regex kDeadlineWait(R"((wait_readable|wait_until|receive_reply)\s*\()");
const std::regex kDeadlineFromNow(R"(reply_deadline_ns\s*\(|now_ns\s*\()");
const std::regex kBlockingCall(
    R"((^|[^A-Za-z_])(poll|ppoll|select|epoll_wait|recv|recvmsg|accept4?|sigwait|sigtimedwait|sigwaitinfo)\s*\(|[.>]receive\s*\(|[.>]wait\s*\()");

const source_scan::Allowed kAllowed[] = {
    { "platform/iokit/src/KernelLink.cpp", "channel->receive(",
      "the reader thread waits for whatever the host sends; requests wait for their replies apart" },
    { "platform/iokit/src/KernelLink.cpp", "m_changed.wait(",
      "the notification thread waits for the connection to go, not for a reply" },
    { "tools/midiserver/CommandSocket.cpp", "m_idle.wait(", "the server's end waits for its own threads" },
    { "tools/midiserver/CommandSocket.cpp", "::poll(fds, 2, -1)", "the server waits for clients" },
    { "tools/midiserver/CommandSocket.cpp", "::accept4(", "the server takes a client that has come" },
    { "tools/midiserver/CommandSocket.cpp", "::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)",
      "the server takes what a client has sent, without waiting" },
    { "tools/midiserver/CommandSocket.cpp", "::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms)",
      "a monitor prints what comes until a stop request (its descriptor in the same poll)" },
    { "tools/midiserver/main.cpp", "::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1)",
      "the server reads its commands from standard input until a stop request (its descriptor in the same poll)" },
    { "host/tools/cpl/gui/InstanceBeacon.cpp", "::accept4 (", "the running panel waits for later starts" },
    { "midi_plugin/RunLoopTimer.cpp", "m_changed.wait(", "the timer's own thread waits to be armed" },
    { "platform/coremidi/src/RunLoopThread.cpp", "m_changed.wait(", "a hand-over between the server's threads" },
    { "platform/corefoundation/src/RunLoop.cpp", "::poll(", "a run loop waits for its sources' events" },
    { "platform/corefoundation/src/ManualClock.cpp", "m_changed.wait(", "the tests' clock, moved by the test" },
    { "uninstaller/ToolRunner.cpp", "poll(watched, count, millisecondsUntil(deadline))",
      "the uninstaller waits for a helper it started, under the helper's own time limit; a stop kills the helper" },
    { "uninstaller/ToolRunner.cpp", "poll(&watched, 1, millisecondsUntil(graceEnd))",
      "the output of a helper just killed closes within a short grace" },
};

TEST(ClientWaitSourceTest, EveryWaitOnAPeerHasADeadlineAndEndsOnAStop)
{
    std::vector<std::string> offenders;
    std::string current;
    size_t last_wait_readable = 0;
    // The code that runs in the programs that are clients of the kernel host or of each other. The
    // kernel host itself (tools/kerneld and its platform stand-ins) is the peer, and platform/ipc
    // holds the waits' one path.
    const size_t files = source_scan::for_each_code_line(
        { "host", "user", "midi_plugin", "uninstaller", "tools/audio", "tools/cli", "tools/midiserver", "tools/sim",
          "platform/iokit", "platform/firewire-user", "platform/audio/client", "platform/coremidi",
          "platform/corefoundation", "platform/carbon", "platform/security" },
        [&](const std::string& file, size_t number, const std::string& code) {
            if (file != current) {
                current = file;
                last_wait_readable = 0;
            }
            if (std::regex_search(code, kWaitReadable))
                last_wait_readable = number;
            if (std::regex_search(code, kDeadlineWait) && std::regex_search(code, kDeadlineFromNow))
                offenders.push_back(file + ":" + std::to_string(number) + ": " + code + "   (a deadline from now)");
            if (!std::regex_search(code, kBlockingCall) || source_scan::allowed(kAllowed, file, code))
                return;
            // What came after wait_readable() is read without a wait.
            const bool read_after_wait
                = last_wait_readable != 0 && number - last_wait_readable <= 12 && std::regex_search(code, kRead);
            if (!read_after_wait)
                offenders.push_back(file + ":" + std::to_string(number) + ": " + code);
        });
    EXPECT_GT(files, 100u);
    EXPECT_TRUE(offenders.empty()) << "waits on a peer outside ipc/Wait.h (wait_readable, wait_until):"
                                   << source_scan::listing(offenders);
}

// A program takes SIGINT, SIGTERM and SIGHUP only through ipc::StopRequest, which first reads what
// the process inherited and leaves a signal ignored at start (nohup, a script's background job)
// ignored: a handler set, reset or waited for by name elsewhere would take such a signal.
TEST(ClientWaitSourceTest, StopSignalsAreTakenOnlyThroughTheStopRequest)
{
    const std::regex stop_signal(R"(\bSIG(INT|TERM|HUP)\b)");
    const std::regex taking(R"((^|[^A-Za-z0-9_])(sigaction|signal|sigaddset|sigset|bsd_signal)\s*\()");
    std::vector<std::string> offenders;
    const size_t files = source_scan::for_each_code_line(
        source_scan::kProgramFolders, [&](const std::string& file, size_t number, const std::string& code) {
            if (std::regex_search(code, taking) && std::regex_search(code, stop_signal))
                offenders.push_back(file + ":" + std::to_string(number) + ": " + code);
        });
    EXPECT_GT(files, 100u);
    EXPECT_TRUE(offenders.empty()) << "a stop signal taken outside ipc::StopRequest (catch_signals, or "
                                      "ignored_at_start for a program that waits for them itself):"
                                   << source_scan::listing(offenders);
}

} // namespace
