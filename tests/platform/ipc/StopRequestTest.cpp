// The waits of ipc/Wait.h end: at their deadline when the peer is silent, and by the stop
// request's grace when a stop is asked during a wait far longer than that. The request is the
// process's for good, so each case asks it in a child process of its own.

#include <ipc/StopRequest.h>
#include <ipc/Wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t kMs = 1000000ull;

// A connected pair whose other end never writes: a peer that does not answer.
struct SilentPeer {
    SilentPeer() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~SilentPeer()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = { -1, -1 };
};

TEST(StopRequestTest, ASilentPeerIsWaitedForUntilTheDeadline)
{
    SilentPeer peer;
    const uint64_t start = ipc::StopRequest::now_ns();
    EXPECT_EQ(ipc::wait_readable(peer.fds[0], start + 200 * kMs), ipc::WaitEnd::timed_out);
    EXPECT_GE(ipc::StopRequest::now_ns() - start, 200 * kMs);

    std::mutex lock;
    std::condition_variable changed;
    std::unique_lock<std::mutex> held(lock);
    EXPECT_EQ(ipc::wait_until(held, changed, ipc::StopRequest::now_ns() + 100 * kMs, [] { return false; }),
              ipc::WaitEnd::timed_out);
}

// A stop asked by a signal, on another thread, while a wait on a silent peer has most of a minute
// to go: the wait ends within the grace.
void StopEndsTheWait(bool on_condition)
{
    ipc::StopRequest::catch_signals();
    SilentPeer peer;
    std::mutex lock;
    std::condition_variable changed;
    ipc::StopRequest::on_request([&] {
        std::lock_guard<std::mutex> guard(lock);
        changed.notify_all();
    });
    std::thread signaller([] { ::kill(::getpid(), SIGTERM); });
    const uint64_t start = ipc::StopRequest::now_ns();
    ipc::WaitEnd end;
    if (on_condition) {
        std::unique_lock<std::mutex> held(lock);
        end = ipc::wait_until(held, changed, start + 60000 * kMs, [] { return false; });
    } else {
        end = ipc::wait_readable(peer.fds[0], start + 60000 * kMs);
    }
    signaller.join();
    const uint64_t took = ipc::StopRequest::now_ns() - start;
    if (end != ipc::WaitEnd::stopped || !ipc::StopRequest::requested() || ipc::StopRequest::signal() != SIGTERM)
        std::_Exit(2);
    std::_Exit(took < (ipc::StopRequest::kStopGraceMs + 1000) * kMs ? 0 : 3);
}

// The child is started anew, not forked: a fork would have no threads but the one that forks, and
// the stop request's thread may have started in this process already.
TEST(StopRequestTest, AStopEndsAWaitOnAPeerWithinItsGrace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StopEndsTheWait(false), ::testing::ExitedWithCode(0), "");
}

TEST(StopRequestTest, AStopEndsAWaitOnAConditionWithinItsGrace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(StopEndsTheWait(true), ::testing::ExitedWithCode(0), "");
}

} // namespace
