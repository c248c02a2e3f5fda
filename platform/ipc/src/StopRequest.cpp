#include "ipc/StopRequest.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ipc {

namespace {

std::atomic<bool> g_requested { false };
std::atomic<int> g_signal { 0 };
std::atomic<uint64_t> g_requested_at_ns { 0 };
// Written by the handler, never read: readable for good from the first request on.
std::atomic<int> g_event_fd { -1 };

uint64_t monotonic_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

void on_signal(int signal)
{
    const int saved = errno;
    StopRequest::request(signal);
    errno = saved;
}

struct Wakers {
    std::mutex lock;
    std::vector<std::function<void()>> waiting;
    bool fired = false;
};

Wakers& wakers()
{
    // Never destroyed: the thread below may run while the process exits.
    static Wakers* all = new Wakers();
    return *all;
}

void run_wakers()
{
    pollfd ready { g_event_fd.load(), POLLIN, 0 };
    while (::poll(&ready, 1, -1) < 0 && errno == EINTR) { }
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard<std::mutex> guard(wakers().lock);
        wakers().fired = true;
        waiting.swap(wakers().waiting);
    }
    for (auto& wake : waiting)
        wake();
}

// The eventfd and the thread that runs the wakers, made once.
void start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            return;
        g_event_fd.store(fd);
        // A request that came before the descriptor did not write to it.
        if (g_requested.load()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
        }
        std::thread(run_wakers).detach();
    });
}

// SIGINT, SIGTERM and SIGHUP: closing the terminal asks the same as the others (a recording
// kept, a rate put back, settings saved).
constexpr int kStopSignals[] = { SIGINT, SIGTERM, SIGHUP };

// Whether each stop signal was ignored when the process started, read before anything here
// changed it: nohup ignores SIGHUP, a shell without job control SIGINT for a job it runs in the
// background, so that the program carries on through them.
struct InheritedIgnore {
    InheritedIgnore()
    {
        for (size_t i = 0; i < std::size(kStopSignals); ++i) {
            struct sigaction before {};
            ignored[i] = ::sigaction(kStopSignals[i], nullptr, &before) == 0 && before.sa_handler == SIG_IGN;
        }
    }
    bool ignored[std::size(kStopSignals)] {};
};

const InheritedIgnore& inherited()
{
    static const InheritedIgnore at_start;
    return at_start;
}

} // namespace

void StopRequest::catch_signals()
{
    start();
    const InheritedIgnore& at_start = inherited();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // The waits of ipc/Wait.h end by the request, not by the signal: whatever thread it lands
    // on carries on where it was.
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A signal ignored at start stays ignored, also over a handler a framework set since.
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], at_start.ignored[i] ? &ignore : &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

bool StopRequest::ignored_at_start(int signal)
{
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
        if (kStopSignals[i] == signal)
            return inherited().ignored[i];
    return false;
}

void StopRequest::release_signals()
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) {
        action.sa_handler = ignored_at_start(signal) ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &action, nullptr);
    }
}

const char* StopRequest::signal_name(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

void StopRequest::test_point(const char* point)
{
    const char* at = std::getenv("ZELKFW_STOP_AT");
    const size_t length = std::strlen(point);
    if (at == nullptr || std::strncmp(at, point, length) != 0 || at[length] != ':')
        return;
    ::raise(std::atoi(at + length + 1));
}

void StopRequest::request(int signal)
{
    // Only the first request counts. Its time and signal are in place before the flag shows, and
    // the flag before anyone is woken: a wait that sees the flag counts its grace from that time,
    // and a waiter woken finds the flag set.
    uint64_t unset = 0;
    if (!g_requested_at_ns.compare_exchange_strong(unset, monotonic_ns()))
        return;
    g_signal.store(signal);
    g_requested.store(true);
    if (const int fd = g_event_fd.load(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(fd, &one, sizeof one);
    }
}

bool StopRequest::requested()
{
    return g_requested.load();
}

int StopRequest::signal()
{
    return g_signal.load();
}

const std::atomic<bool>& StopRequest::flag()
{
    return g_requested;
}

int StopRequest::fd()
{
    start();
    return g_event_fd.load();
}

void StopRequest::on_request(std::function<void()> wake)
{
    start();
    {
        std::lock_guard<std::mutex> guard(wakers().lock);
        if (!wakers().fired) {
            wakers().waiting.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

uint64_t StopRequest::limit(uint64_t deadline_ns)
{
    if (!g_requested.load())
        return deadline_ns;
    return std::min<uint64_t>(deadline_ns, g_requested_at_ns.load() + kStopGraceMs * 1000000ull);
}

uint64_t StopRequest::now_ns()
{
    return monotonic_ns();
}

} // namespace ipc
