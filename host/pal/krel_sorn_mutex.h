#pragma once
// krel::sorn::mutex: holds a POSIX mutex that it does not own for one scope. The bus and system
// objects use it with their condition variables (ready flag, notification-thread start-up).

#include <pthread.h>

namespace krel::sorn {

class mutex {
public:
    // Locks `pthread_mutex`; raises xptn_resource when that fails.
    explicit mutex(pthread_mutex_t* pthread_mutex);
    // Unlocks; a failing unlock here means the caller's bookkeeping is broken and is ignored.
    ~mutex();

    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

private:
    pthread_mutex_t* m_pthread_mutex;
};

} // namespace krel::sorn
