#pragma once
// The driver streaming on a stepped bus in this process: the kernel clock is a ManualClock that
// only the bus moves, and a pump thread runs bus cycles (callbacks included) as fast as it can,
// so the driver's IOSleep, timers and transaction limits all run on bus time. A test may pause
// the pump and run cycles itself while the work loop is idle.
//
// One rig per process (the driver object exists once): made by the first get(), torn down at
// exit by the test environment.

#include <kern/Clock.h>
#include <kern/Log.h>

#include <firewire/SimulatedFireWire.h>
#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/SornMixer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "DriverRig.h"
#include "SornInterfaceDevice.h"

namespace streamstest {

using namespace std::chrono_literals;
constexpr auto kLimit = 60s;

class StreamsRig {
public:
    static StreamsRig& get();
    static void shutdown();

    ZelkFireWire* driver() const { return m_driver; }
    fw::SimulatedFireWire& firewire() { return *m_firewire; }
    kexttest::EventRecorder& recorder() { return *m_recorder; }
    kern::LogCapture& log() { return *m_log; }

    sim::SornMixer* plug(std::unique_ptr<sim::SornMixer> mixer);
    void unplug(uint64_t guid);
    void unplug_all();
    void bus_reset();

    template <class T>
    T read(const std::function<T(ZelkFireWire&)>& f)
    {
        T value{};
        kexttest::OnWorkLoop(m_driver, [&] { value = f(*m_driver); });
        return value;
    }
    void on_work_loop(const std::function<void(ZelkFireWire&)>& f)
    {
        kexttest::OnWorkLoop(m_driver, [&] { f(*m_driver); });
    }

    // Checks `pred` (test thread) each time the bus has run about 10 ms more, until it holds.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLimit);
    // The same with `pred` run on the work loop.
    bool wait_until(const std::function<bool(ZelkFireWire&)>& pred, std::chrono::milliseconds limit = kLimit);
    // Until `n` more restarts have ended (each ends with kBusNotificationInterfaceReady).
    bool wait_restarts(size_t n, std::chrono::milliseconds limit = kLimit);
    // Until no restart is pending and the interface is ready.
    bool wait_settled(std::chrono::milliseconds limit = kLimit);
    // Runs `cycles` more bus cycles (the pump's or the caller's) and returns once they ran.
    bool run_bus(uint64_t cycles, std::chrono::milliseconds limit = kLimit);
    // What the rest of the process may do while the calling thread is descheduled: a running
    // pump runs `cycles` more bus cycles before this returns; a paused one runs none.
    bool run_pump_while_away(uint64_t cycles, std::chrono::milliseconds limit = kLimit);

    // The pump stops after its current batch; the caller may then run cycles itself, provided
    // the work loop does not wait on the clock meanwhile.
    void pause_pump();
    void resume_pump();
    void run_cycles(uint64_t cycles) { m_firewire->isoch().run(cycles); }

    uint64_t cycles_run() const { return m_cycles.load(); }

private:
    StreamsRig();
    ~StreamsRig() = delete;
    void finish();
    void pump_main();

    kern::ManualClock m_clock{0};
    std::unique_ptr<kern::ScopedClock> m_scoped;
    std::unique_ptr<kern::LogCapture> m_log;
    ZelkFireWire* m_driver = nullptr;
    std::unique_ptr<fw::SimulatedFireWire> m_firewire;
    kexttest::EventRecorder* m_recorder = nullptr;
    std::map<uint64_t, std::shared_ptr<sim::SornMixer>> m_mixers;

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_paused = false;
    bool m_pumping = false;
    std::atomic<uint64_t> m_cycles{0};
    std::thread m_pump;
};

} // namespace streamstest
