#include "krel_sorn_os_clock.h"

#include <Carbon/Carbon.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace krel::sorn {

namespace {

host_clock g_host_clock;
std::atomic<os_clock*> g_clock { &g_host_clock };

} // namespace

uint64 host_clock::microseconds()
{
    UnsignedWide count;
    Microseconds(&count);
    return uint64(count.hi) << 32 | count.lo;
}

void host_clock::sleep_microseconds(uint64 us)
{
    timespec remaining { static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000 };
    // A signal cuts nanosleep short; sleep on for what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void manual_clock::sleep_microseconds(uint64 us)
{
    uint64 now = m_now_us.fetch_add(us) + us;
    m_slept_us.fetch_add(us);
    std::function<void(uint64)> hook;
    {
        std::lock_guard<std::mutex> hold(m_hook_mutex);
        hook = m_hook;
    }
    if (hook)
        hook(now);
    // A polling loop on a manual clock would otherwise spin without letting the threads it
    // waits for run.
    std::this_thread::yield();
}

void manual_clock::on_sleep(std::function<void(uint64 now_us)> hook)
{
    std::lock_guard<std::mutex> hold(m_hook_mutex);
    m_hook = std::move(hook);
}

os_clock& current_os_clock() { return *g_clock.load(); }

os_clock* set_os_clock(os_clock* clock)
{
    return g_clock.exchange(clock ? clock : &g_host_clock);
}

} // namespace krel::sorn
