#pragma once
// Waiting and waking on a 32-bit word of memory shared between processes (the engine's I/O
// queue): Linux futexes on a MAP_SHARED mapping, so not the process-private kind. Both sides
// of the queue use these; neither trusts the other to wake it, so every wait has a limit.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk_audio {

// Sleeps while *word == expected, at most `limit_ns`, or until woken. Returns at once when the
// word already differs. Spurious returns are possible: the caller looks again.
inline void futex_wait_shared(uint32_t* word, uint32_t expected, uint64_t limit_ns)
{
    timespec limit {};
    limit.tv_sec = time_t(limit_ns / 1000000000ull);
    limit.tv_nsec = long(limit_ns % 1000000000ull);
    ::syscall(SYS_futex, word, FUTEX_WAIT, expected, &limit, nullptr, 0);
}

// Wakes every sleeper on `word`.
inline void futex_wake_shared(uint32_t* word)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace zelk_audio
