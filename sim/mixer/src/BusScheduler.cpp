/*
 * Runs delayed steps on an attached bus port, converting milliseconds to the port's nanosecond
 * clock. Each attach makes a fresh token that queued closures hold only weakly, so steps queued
 * before a detach never run, even after a later attach.
 */
#include <sim/mixer/BusScheduler.h>

#include "SimAssert.h"

#include <utility>

namespace sim {

namespace {
constexpr uint64_t kNanosecondsPerMillisecond = 1000000;
} // namespace

void BusScheduler::attach(fw::BusPort& port)
{
    SIM_ASSERT(m_port == nullptr);
    m_port = &port;
    m_attachment = std::make_shared<char>(0);
}

void BusScheduler::detach()
{
    m_port = nullptr;
    m_attachment.reset();
}

uint64_t BusScheduler::now_ns() const
{
    // Reads 0 while detached.
    return m_port ? m_port->now_ns() : 0;
}

void BusScheduler::after_ms(uint64_t delay_ms, std::function<void()> step)
{
    // With no port the step is dropped, not run later.
    if (m_port == nullptr)
        return;
    std::weak_ptr<char> attachment = m_attachment;
    m_port->schedule(now_ns() + delay_ms * kNanosecondsPerMillisecond,
                     [attachment, step = std::move(step)] {
                         if (attachment.lock())
                             step();
                     });
}

} // namespace sim
