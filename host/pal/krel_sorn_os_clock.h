#pragma once
// The kit's clock seam. time_ms, time_us and sleep_ms (krel_sorn_pal_osx.h) read and sleep on
// the installed os_clock: the host clock by default, or a manual clock that a test installs so
// that waits of many seconds (firmware-loader limits of 20 s, EAP polls) take no real time.
//
// Install a clock before starting the threads that use it and restore the previous one after
// they have finished (scoped_os_clock does both ends); the clock object must outlive its use.

#include "krel_types.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace krel::sorn {

class os_clock {
public:
    virtual ~os_clock() = default;
    // A monotonic count of microseconds.
    virtual uint64 microseconds() = 0;
    // Blocks the calling thread for `us` microseconds of this clock.
    virtual void sleep_microseconds(uint64 us) = 0;
};

// The platform's microsecond counter and a real sleep.
class host_clock final : public os_clock {
public:
    uint64 microseconds() override;
    void sleep_microseconds(uint64 us) override;
};

// A clock that moves only when told to or when someone sleeps on it: a sleep advances the time
// by its length and returns at once. Any thread may read, set, advance or sleep.
class manual_clock final : public os_clock {
public:
    explicit manual_clock(uint64 start_us = 0) : m_now_us(start_us) {}

    uint64 microseconds() override { return m_now_us.load(); }
    void sleep_microseconds(uint64 us) override;

    void set(uint64 now_us) { m_now_us.store(now_us); }
    void advance(uint64 us) { m_now_us.fetch_add(us); }
    // Microseconds slept on this clock so far, by all threads.
    uint64 slept_microseconds() const { return m_slept_us.load(); }
    // Called on the sleeping thread after each sleep has advanced the time, with the new time:
    // lets a test act at a given point of a wait (complete a device command, say).
    void on_sleep(std::function<void(uint64 now_us)> hook);

private:
    std::atomic<uint64> m_now_us;
    std::atomic<uint64> m_slept_us { 0 };
    std::mutex m_hook_mutex;
    std::function<void(uint64)> m_hook;
};

// The clock the kit uses now (never null).
os_clock& current_os_clock();
// Installs `clock` (null: the host clock) and returns the clock installed before.
os_clock* set_os_clock(os_clock* clock);

// Installs a clock for one scope and puts the previous one back.
class scoped_os_clock {
public:
    explicit scoped_os_clock(os_clock& clock) : m_previous(set_os_clock(&clock)) {}
    ~scoped_os_clock() { set_os_clock(m_previous); }
    scoped_os_clock(const scoped_os_clock&) = delete;
    scoped_os_clock& operator=(const scoped_os_clock&) = delete;

private:
    os_clock* m_previous;
};

} // namespace krel::sorn
