#pragma once
// The driver under test in this process: the kernel registry with the driver's personalities,
// the simulated FireWire bus with mixers plugged in, and a recording client in the driver's
// client set. Everything runs on the real threads (registry, family, bus, work loop); the test
// thread waits on conditions with limits and reads driver state under the work loop's gate.

#include <IOKit/IOWorkLoop.h>
#include <kern/Log.h>
#include <libkern/c++/OSObject.h>

#include <firewire/SimulatedFireWire.h>
#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/SornMixer.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "SornInterfaceDevice.h"

namespace kexttest {

using namespace std::chrono_literals;
constexpr auto kLimit = 15s;

// A connection stand-in: records the driver's events and notification bits.
class EventRecorder : public OSObject, public ZelkFireWireClientEvents {
    OSDeclareDefaultStructors(EventRecorder);

public:
    static EventRecorder* create();

    void SendEventNotification(krel::sorn::BUS_NOTIFICATION event) override;
    void AddNotificationBits(uint32_t slot, uint32_t bits) override;

    size_t count(krel::sorn::BUS_NOTIFICATION event) const;
    uint32_t bits(uint32_t slot) const;
    std::vector<krel::sorn::BUS_NOTIFICATION> events() const;
    // Waits for any event after `seen` events in all; false after `limit`.
    bool wait_beyond(size_t seen, std::chrono::milliseconds limit) const;
    size_t total() const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<krel::sorn::BUS_NOTIFICATION> m_events;
    uint32_t m_bits[krel::sorn::kKREL_SORN_DEVICES] = {};
};

// Runs `f` on the driver's work loop under its gate and returns once it ran.
void OnWorkLoop(ZelkFireWire* driver, const std::function<void()>& f);

class DriverRig {
public:
    // Registers the personalities (once per process) and starts the bus; the driver object must
    // come up on the registry root.
    DriverRig();
    ~DriverRig();

    ZelkFireWire* driver() const { return m_driver; }
    fw::SimulatedFireWire& firewire() { return *m_firewire; }
    EventRecorder& recorder() { return *m_recorder; }

    // Plugs a mixer and returns once the registry has matched (and started or refused) its unit.
    sim::SornMixer* plug(std::unique_ptr<sim::SornMixer> mixer);
    void unplug(uint64_t guid);
    void bus_reset();

    template <class T>
    T read(const std::function<T(ZelkFireWire&)>& f)
    {
        T value{};
        OnWorkLoop(m_driver, [&] { value = f(*m_driver); });
        return value;
    }
    // Polls `pred` on the work loop each time the driver sends an event, until it holds.
    bool wait_until(const std::function<bool(ZelkFireWire&)>& pred, std::chrono::milliseconds limit = kLimit);
    // Until no restart is pending and the interface is ready.
    bool wait_settled(std::chrono::milliseconds limit = kLimit);
    // Until `n` more restarts have ended (each ends with kBusNotificationInterfaceReady).
    bool wait_restarts(size_t n, std::chrono::milliseconds limit = kLimit);

    // The mixer's owner register, read on the bus thread.
    uint64_t owner(sim::SornMixer* mixer);
    // The owner value this host claims with for the device in `slot`.
    uint64_t expected_owner(uint32_t slot);
    int slot_of(uint64_t guid);

private:
    ZelkFireWire* m_driver = nullptr;
    std::unique_ptr<fw::SimulatedFireWire> m_firewire;
    EventRecorder* m_recorder = nullptr;
    std::map<uint64_t, std::shared_ptr<sim::SornMixer>> m_mixers;
};

} // namespace kexttest
