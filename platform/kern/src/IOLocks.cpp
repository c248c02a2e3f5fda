/*
 * Wraps a std::mutex in an opaque IOLock handle; allocation returns null on failure, and the lock,
 * try-lock and unlock calls forward to the mutex.
 */
#include <IOKit/IOLocks.h>

#include <mutex>
#include <new>

struct _IOLock {
    std::mutex mutex;
};

IOLock* IOLockAlloc()
{
    return new (std::nothrow) _IOLock;
}

void IOLockFree(IOLock* lock)
{
    delete lock;
}

void IOLockLock(IOLock* lock)
{
    lock->mutex.lock();
}

bool IOLockTryLock(IOLock* lock)
{
    return lock->mutex.try_lock();
}

void IOLockUnlock(IOLock* lock)
{
    lock->mutex.unlock();
}
