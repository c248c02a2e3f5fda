/*
 * Sets up and drives the single streams rig: the constructor makes the clock scope, log capture,
 * simulated bus and pump thread before it starts the driver and hooks an event recorder to it. The
 * pump thread runs the bus in batches and bumps an atomic cycle count. It also wakes one condition
 * variable, on which run_bus, wait_for and pause_pump all wait. Plugging, unplugging and resets
 * each wait for the bus to go idle and the registry to go quiet before returning. finish stops the
 * pump last, after the mixers are gone.
 */
#include "StreamsRig.h"

#include <kern/Registry.h>

#include <logservice/PWBDriverLogService.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "PWB_DriverLib.h"
#include "ZelkFireWirePersonalities.h"

namespace streamstest {

namespace {
StreamsRig* gRig = nullptr;
// Cycles per pump batch; since the count only moves in these steps, run_bus and wait_for may
// return up to seven cycles past their target.
constexpr uint64_t kBatchCycles = 8;
} // namespace

StreamsRig& StreamsRig::get()
{
    // Made on the first call and never destroyed, since the destructor is deleted.
    if (!gRig)
        gRig = new StreamsRig();
    return *gRig;
}

void StreamsRig::shutdown()
{
    // Threads of the kernel stand-in still wait on the manual clock: the rig (and its clock) is
    // left to the process's end once the mixers are gone and the pump has stopped.
    if (gRig)
        gRig->finish();
}

StreamsRig::StreamsRig()
{
    ::setenv("ZELKFW_SETTINGSD_SOCKET", "/nonexistent/zelkfw-streams-tests.sock", 1);
    m_scoped = std::make_unique<kern::ScopedClock>(m_clock);
    m_log = std::make_unique<kern::LogCapture>();
    kern::set_log_to_stderr(false);
    auto* service = zelk::sim::PWBDriverLogService::create();
    // Standard logging keeps errors and warnings, realtime logging keeps errors only.
    service->standard().set_enable_flags(kPWBCatError | kPWBCatWarning);
    service->realtime().set_enable_flags(kPWBCatError);

    // The bus exists first so that the pump runs the clock while the driver starts.
    m_firewire = std::make_unique<fw::SimulatedFireWire>(fw::SimulatedFireWire::kDefaultHostGuid, nullptr, &m_clock);
    m_pump = std::thread([this] { pump_main(); });

    ZelkFireWireRegisterPersonalities();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
    m_driver = gpZelkFireWire.load();
    if (!m_driver) {
        ADD_FAILURE() << "no driver object started";
        return;
    }
    m_recorder = kexttest::EventRecorder::create();
    // The recorder is added as a user client, so it receives the bus notifications that
    // wait_restarts counts.
    m_driver->getWorkLoop()->runAction(ZelkFireWire::AddUserClientAction, m_driver, m_recorder);
}

void StreamsRig::finish()
{
    // The pump is resumed first, because unplugging waits for the bus to go idle and a paused pump
    // would leave it standing still.
    resume_pump();
    unplug_all();
    if (m_driver && m_recorder)
        m_driver->getWorkLoop()->runAction(ZelkFireWire::RemoveUserClientAction, m_driver, m_recorder);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The stop flag is set under the lock and then notified, so the pump's wait wakes and
        // returns before join.
        m_stop = true;
    }
    m_changed.notify_all();
    m_pump.join();
    if (m_recorder)
        m_recorder->release();
    // The controller and the driver stay (reachable through the rig): the process ends here.
}

void StreamsRig::pump_main()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // m_pumping is cleared and notified before each wait, so pause_pump returns only
            // between batches, never in the middle of one.
            m_pumping = false;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_stop || !m_paused; });
            if (m_stop)
                return;
            m_pumping = true;
        }
        // The batch runs outside the lock so that waiters and pause_pump can take it meanwhile.
        m_firewire->isoch().run(kBatchCycles);
        m_cycles += kBatchCycles;
        m_changed.notify_all();
        std::this_thread::yield();
    }
}

void StreamsRig::pause_pump()
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_paused = true;
    // Blocks until the batch in progress has finished.
    m_changed.wait(lock, [this] { return !m_pumping; });
}

void StreamsRig::resume_pump()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_paused = false;
    }
    m_changed.notify_all();
}

bool StreamsRig::run_bus(uint64_t cycles, std::chrono::milliseconds limit)
{
    // The target counts from the moment of the call; for example, with 1000 cycles run and 80
    // asked, it waits for 1080 or more.
    const uint64_t target = m_cycles.load() + cycles;
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return m_cycles.load() >= target; });
}

bool StreamsRig::run_pump_while_away(uint64_t cycles, std::chrono::milliseconds limit)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A paused pump runs no cycles, so waiting could only time out.
        if (m_paused)
            return true;
    }
    return run_bus(cycles, limit);
}

bool StreamsRig::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    // The deadline is in steady-clock time, while the checks are paced in bus cycles.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        // 80 cycles is the roughly 10 ms step between checks of pred.
        const uint64_t target = m_cycles.load() + 80;
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_until(lock, deadline, [&] { return m_cycles.load() >= target; });
    }
}

bool StreamsRig::wait_until(const std::function<bool(ZelkFireWire&)>& pred, std::chrono::milliseconds limit)
{
    return wait_for([&] { return read<bool>(pred); }, limit);
}

bool StreamsRig::wait_restarts(size_t n, std::chrono::milliseconds limit)
{
    // The baseline is taken before waiting; for example, with 3 notifications so far and n of 1,
    // it waits for a 4th.
    const size_t target = m_recorder->count(krel::sorn::kBusNotificationInterfaceReady) + n;
    return wait_for([&] { return m_recorder->count(krel::sorn::kBusNotificationInterfaceReady) >= target; }, limit);
}

bool StreamsRig::wait_settled(std::chrono::milliseconds limit)
{
    return wait_until([](ZelkFireWire& d) { return !d.RestartPending() && d.InterfaceReady() == 1; }, limit);
}

sim::SornMixer* StreamsRig::plug(std::unique_ptr<sim::SornMixer> mixer)
{
    std::shared_ptr<sim::SornMixer> shared(std::move(mixer));
    // The rig keeps a shared reference keyed by GUID until unplug erases it.
    m_mixers[shared->guid()] = shared;
    EXPECT_TRUE(m_firewire->plug(shared));
    m_firewire->wait_idle();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
    return shared.get();
}

void StreamsRig::unplug(uint64_t guid)
{
    m_firewire->unplug(guid);
    m_firewire->wait_idle();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
    m_mixers.erase(guid);
}

void StreamsRig::unplug_all()
{
    if (!m_firewire)
        return;
    for (const auto& node : m_firewire->nodes())
        unplug(node.guid);
}

void StreamsRig::bus_reset()
{
    m_firewire->bus_reset();
    m_firewire->wait_idle();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
}

} // namespace streamstest
