#pragma once
// The kit's operating-system layer: the process lock `base_lock`, the millisecond and
// microsecond clocks, the millisecond sleep and the quadlet byte swap.
//
// The clocks and the sleep go through the installed os_clock (krel_sorn_os_clock.h): the host
// clock in programs, a manual clock in tests, so that long time-outs take no real time.

#include "krel_types.h"

#include <pthread.h>

namespace krel::sorn {

// The one process-wide recursive lock that guards all mutable kit state: the object graph, the
// bus and device lists, listener lists, the bus callback table, caches and every direct
// register access. Recursive because kit operations call each other with it held.
//
// Built during static initialisation (before main) and never destroyed, so that it works until
// the process's last thread ends. Failures of the lock calls raise xptn_resource.
class base_lock {
public:
    static base_lock& instance();

    void _lock();
    void _unlock();
    // True when the lock was free or already held by this thread (it is then held once more).
    // For diagnostics and tests; kit code locks.
    bool _try_lock();

    // Holds the lock for one scope.
    class scoped {
    public:
        scoped() { base_lock::instance()._lock(); }
        // A failing unlock means the lock's bookkeeping is broken; the raise out of this
        // destructor ends the process.
        ~scoped() { base_lock::instance()._unlock(); }
        scoped(const scoped&) = delete;
        scoped& operator=(const scoped&) = delete;
    };

    base_lock(const base_lock&) = delete;
    base_lock& operator=(const base_lock&) = delete;

private:
    base_lock();
    ~base_lock() = delete;

    pthread_mutex_t m_lock;
};

// Milliseconds of the kit clock, cut to 32 bits: wraps after about 49.7 days, so callers
// compare differences only.
uint32 time_ms();
// Microseconds of the kit clock.
uint64 time_us();
// Blocks the calling thread for `ms` milliseconds of the kit clock (returns at once, having
// advanced the time, under a manual clock).
void sleep_ms(uint32 ms);

// destination[i] = source[i] with its four bytes reversed, for i < n: between host order and
// the big-endian quadlets of a device. The ranges may be the same array.
inline void swap_quadlets(uint32* destination, const uint32* source, uint32 n)
{
    for (uint32 i = 0; i < n; ++i)
        destination[i] = __builtin_bswap32(source[i]);
}

// The same in place.
inline void swap_quadlets(uint32* data, uint32 n) { swap_quadlets(data, data, n); }

} // namespace krel::sorn
