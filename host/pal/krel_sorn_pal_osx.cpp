#include "krel_sorn_pal_osx.h"

#include "krel_sorn_os_clock.h"
#include "krel_sorn_xptn.h"

#include <cerrno>

namespace krel::sorn {

namespace {

// Builds the lock during static initialisation, so it exists before any thread starts and
// before main.
[[maybe_unused]] const bool g_base_lock_built = (base_lock::instance(), true);

} // namespace

base_lock& base_lock::instance()
{
    // Never destroyed: the kit's threads (the bus notification thread) keep running while the
    // process ends and its static objects go, and a notification then (a kernel host stopping at
    // the same moment) still takes the lock.
    static base_lock* const lock = new base_lock;
    return *lock;
}

base_lock::base_lock()
{
    pthread_mutexattr_t attributes;
    KREL_THROW_IF(xptn_resource, pthread_mutexattr_init(&attributes) != 0);
    int err = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    if (err == 0)
        err = pthread_mutex_init(&m_lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    KREL_THROW_IF(xptn_resource, err != 0);
}

void base_lock::_lock() { KREL_THROW_IF(xptn_resource, pthread_mutex_lock(&m_lock) != 0); }

void base_lock::_unlock() { KREL_THROW_IF(xptn_resource, pthread_mutex_unlock(&m_lock) != 0); }

bool base_lock::_try_lock()
{
    int err = pthread_mutex_trylock(&m_lock);
    KREL_THROW_IF(xptn_resource, err != 0 && err != EBUSY);
    return err == 0;
}

uint64 time_us() { return current_os_clock().microseconds(); }

uint32 time_ms() { return static_cast<uint32>(time_us() / 1000); }

void sleep_ms(uint32 ms) { current_os_clock().sleep_microseconds(uint64(ms) * 1000); }

} // namespace krel::sorn
