/*
 * Provides monotonic nanosecond time and sleeps until an absolute deadline on that same clock.
 */
#include <zelk_audio/EngineTransport.h>

#include <cerrno>
#include <ctime>

namespace zelk_audio {

uint64_t SteadyHostClock::now_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

void SteadyHostClock::sleep_until_ns(uint64_t deadline_ns)
{
    timespec when{};
    when.tv_sec = time_t(deadline_ns / 1000000000ull);
    when.tv_nsec = long(deadline_ns % 1000000000ull);
    // The deadline is absolute, so retrying after a signal (clock_nanosleep returns EINTR) resumes
    // without drift.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
    }
}

} // namespace zelk_audio
