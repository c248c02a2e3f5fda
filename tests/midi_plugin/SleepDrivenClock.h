#pragma once
// The plug-in's clock for the full-ring waits: time passes only by sleeping, and each sleep lets
// `on_sleep` play the kernel (take entries, unplug the mixer).

#include <cf/Clock.h>

#include <algorithm>
#include <functional>

class SleepDrivenClock final : public cf::Clock {
public:
    explicit SleepDrivenClock(std::function<void()> on_sleep)
        : m_on_sleep(std::move(on_sleep))
    {
        m_previous = cf::set_user_clock(this);
    }
    ~SleepDrivenClock() override { cf::set_user_clock(m_previous); }
    uint64_t now_ns() const override { return m_now; }
    int wait_limit_ms(uint64_t) const override { return 0; }
    void sleep_until_ns(uint64_t deadline_ns) override
    {
        ++sleeps;
        m_now = std::max(m_now, deadline_ns);
        m_on_sleep();
    }
    int sleeps = 0;

private:
    std::function<void()> m_on_sleep;
    cf::Clock* m_previous = nullptr;
    uint64_t m_now = 0;
};
