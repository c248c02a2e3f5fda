#include "krel_sorn_pal.h"
#include "darwin_pthread_np.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using krel::sorn::base_lock;

// Whether another thread can take base_lock right now.
bool free_for_another_thread()
{
    return std::async(std::launch::async, [] {
               bool taken = base_lock::instance()._try_lock();
               if (taken)
                   base_lock::instance()._unlock();
               return taken;
           })
        .get();
}

TEST(ProcessLock, IsRecursiveAndHeldUntilTheLastUnlock)
{
    base_lock& lock = base_lock::instance();
    ASSERT_TRUE(free_for_another_thread());
    lock._lock();
    {
        base_lock::scoped again; // a kit operation calling another with the lock held
        krel::sorn::base_guard through_object(nullptr); // a null object takes nothing
        EXPECT_FALSE(free_for_another_thread());
    }
    EXPECT_FALSE(free_for_another_thread()) << "one level still held";
    lock._unlock();
    EXPECT_TRUE(free_for_another_thread());
}

TEST(ProcessLock, ScopedMutexLocksTheGivenMutexAndRaisesWhenItCannot)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_t guarded;
    pthread_mutex_init(&guarded, &attributes);
    pthread_mutexattr_destroy(&attributes);
    {
        krel::sorn::mutex hold(&guarded);
        EXPECT_EQ(pthread_mutex_trylock(&guarded), EBUSY);
        try {
            krel::sorn::mutex twice(&guarded); // EDEADLK from an error-checking mutex
            ADD_FAILURE() << "nothing raised";
        } catch (const krel::sorn::xptn_resource& e) {
            EXPECT_EQ(e.description, "System resource exhausted");
            EXPECT_EQ(e.chain, "xptn_resource->krel::exception::base");
            EXPECT_NE(e.file.find("host/pal/krel_sorn_pal"), std::string::npos) << e.file;
        }
    }
    EXPECT_EQ(pthread_mutex_trylock(&guarded), 0) << "released at the end of the scope";
    pthread_mutex_unlock(&guarded);
    pthread_mutex_destroy(&guarded);
}

TEST(ProcessLock, RelativeConditionWaitTimesOutOrWakes)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    timespec brief { 0, 2 * 1000 * 1000 };
    pthread_mutex_lock(&mutex);
    EXPECT_EQ(pthread_cond_timedwait_relative_np(&cond, &mutex, &brief), ETIMEDOUT);
    EXPECT_EQ(pthread_mutex_trylock(&mutex), EBUSY) << "the mutex is held again after the wait";

    bool ready = false;
    std::thread setter([&] {
        pthread_mutex_lock(&mutex);
        ready = true;
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mutex);
    });
    timespec limit { 30, 0 };
    int result = 0;
    while (!ready && result == 0)
        result = pthread_cond_timedwait_relative_np(&cond, &mutex, &limit);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ready);
    pthread_mutex_unlock(&mutex);
    setter.join();
}

// How far the process-end test has got: 0 not running, 1 its thread waits, 2 the process's
// static objects are gone, 3 the thread has taken and released the lock.
std::atomic<int> g_end_stage { 0 };

// Runs once the process's static objects are destroyed (after every destructor registered while
// the program ran): there the waiting thread takes the lock, as a kit thread may while the
// process ends.
__attribute__((destructor)) void let_the_thread_lock_after_the_statics()
{
    if (g_end_stage.load() != 1)
        return;
    g_end_stage.store(2);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_end_stage.load() != 3 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
}

// A kit thread still running while the process ends (its static objects going, as at the end of
// main or on an exit from a library) still takes the lock without a raise, which would end the
// process with an abort instead of its status.
TEST(ProcessLockDeathTest, StillWorksForAThreadRunningWhileTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::thread([] {
                while (g_end_stage.load() != 2)
                    std::this_thread::yield();
                { base_lock::scoped hold; }
                g_end_stage.store(3);
                for (;;)
                    ::pause();
            }).detach();
            g_end_stage.store(1);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

} // namespace
