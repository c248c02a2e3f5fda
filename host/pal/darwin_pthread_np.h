#pragma once
// Stand-in for the Darwin thread extension the kit calls: a condition wait with a time limit
// relative to now. Linux has none; this one waits on the monotonic clock, so a change of the
// wall-clock time neither stretches nor cuts the wait, whatever clock the condition was
// initialised with. Same contract: returns 0 when signalled (or woken spuriously), ETIMEDOUT
// when the time ran out, with `mutex` held again either way.

#include <pthread.h>

#include <ctime>

inline int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                              const struct timespec* relative)
{
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += relative->tv_sec;
    deadline.tv_nsec += relative->tv_nsec;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    return pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &deadline);
}
