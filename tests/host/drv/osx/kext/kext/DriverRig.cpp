/*
 * Gives the kext tests a freshly loaded driver for each rig, over a simulated FireWire bus, plus
 * an OSObject that records the bus notifications the driver sends it. The constructor registers
 * personalities, waits for the registry to go quiet, takes the started driver and adds the
 * recorder as a user client on the driver's work loop. The destructor unplugs every node, removes
 * the recorder and unloads the driver. Plug, unplug and bus reset each wait for the bus to go idle
 * and the registry to go quiet. The wait helpers check a predicate through read and sleep on the
 * recorder's condition variable, so they wake on each new notification.
 */
#include "DriverRig.h"

#include <kern/Registry.h>

#include <gtest/gtest.h>

#include "ZelkFireWirePersonalities.h"

namespace kexttest {

#define super OSObject
OSDefineMetaClassAndStructors(EventRecorder, OSObject)

EventRecorder* EventRecorder::create()
{
    EventRecorder* recorder = OSTypeAlloc(EventRecorder);
    if (recorder && !recorder->init()) {
        recorder->release();
        return nullptr;
    }
    return recorder;
}

void EventRecorder::SendEventNotification(krel::sorn::BUS_NOTIFICATION event)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
    }
    // Notifies after the lock is released, so a waiter in wait_beyond can take it at once.
    m_changed.notify_all();
}

void EventRecorder::AddNotificationBits(uint32_t slot, uint32_t bits)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Bits accumulate by OR, so repeated calls for one slot combine.
    m_bits[slot] |= bits;
}

size_t EventRecorder::count(krel::sorn::BUS_NOTIFICATION event) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (auto e : m_events)
        n += e == event;
    return n;
}

uint32_t EventRecorder::bits(uint32_t slot) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_bits[slot];
}

std::vector<krel::sorn::BUS_NOTIFICATION> EventRecorder::events() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Returns a copy taken under the lock.
    return m_events;
}

size_t EventRecorder::total() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events.size();
}

bool EventRecorder::wait_beyond(size_t seen, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Returns false only when the limit passes with no more than seen events recorded; the
    // predicate also absorbs spurious wake-ups.
    return m_changed.wait_for(lock, limit, [&] { return m_events.size() > seen; });
}

namespace {

// Adapter for runAction: the std::function arrives as the first void* argument and is called
// through a const pointer.
IOReturn RunFunction(OSObject*, void* function, void*, void*, void*)
{
    (*static_cast<const std::function<void()>*>(function))();
    return kIOReturnSuccess;
}

} // namespace

void OnWorkLoop(ZelkFireWire* driver, const std::function<void()>& f)
{
    // Runs f on the driver's work loop; the const_cast only fits the function's address into the
    // void* argument.
    driver->getWorkLoop()->runAction(RunFunction, driver, const_cast<std::function<void()>*>(&f));
}

DriverRig::DriverRig()
{
    // Each rig loads the driver afresh (its settings, tables and counters are the start-up
    // ones) and unloads it at the end, so no test sees what another left behind.
    ZelkFireWireRegisterPersonalities();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
    m_driver = gpZelkFireWire.load();
    if (!m_driver) {
        ADD_FAILURE() << "no driver object started";
        return;
    }
    m_firewire = std::make_unique<fw::SimulatedFireWire>();
    m_recorder = EventRecorder::create();
    // The recorder is added as a user client on the work loop, so the driver's notifications reach
    // it.
    m_driver->getWorkLoop()->runAction(ZelkFireWire::AddUserClientAction, m_driver, m_recorder);
}

DriverRig::~DriverRig()
{
    if (m_firewire) {
        // Each simulated node is unplugged, and the registry allowed to settle, before the bus is
        // destroyed.
        for (const auto& node : m_firewire->nodes())
            unplug(node.guid);
        m_firewire.reset();
        kern::Registry::wait_quiet(kLimit);
    }
    // The recorder is removed from the driver before its reference is released.
    if (m_driver && m_recorder)
        m_driver->getWorkLoop()->runAction(ZelkFireWire::RemoveUserClientAction, m_driver, m_recorder);
    if (m_recorder)
        m_recorder->release();
    // Unloaded as the driver package is: the running object terminated, the personalities gone.
    EXPECT_TRUE(ZelkFireWireUnload(kLimit));
}

sim::SornMixer* DriverRig::plug(std::unique_ptr<sim::SornMixer> mixer)
{
    // The rig keeps a shared reference keyed by GUID, so the returned raw pointer stays valid
    // while the rig holds it.
    std::shared_ptr<sim::SornMixer> shared(std::move(mixer));
    m_mixers[shared->guid()] = shared;
    EXPECT_TRUE(m_firewire->plug(shared));
    m_firewire->wait_idle();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
    return shared.get();
}

void DriverRig::unplug(uint64_t guid)
{
    m_firewire->unplug(guid);
    m_firewire->wait_idle();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
}

void DriverRig::bus_reset()
{
    m_firewire->bus_reset();
    m_firewire->wait_idle();
    EXPECT_TRUE(kern::Registry::wait_quiet(kLimit));
}

bool DriverRig::wait_until(const std::function<bool(ZelkFireWire&)>& pred, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The event count is taken before the predicate is read. An event arriving between the
        // read and the wait then still ends the wait at once.
        size_t seen = m_recorder->total();
        if (read<bool>(pred))
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On timeout the predicate is read once more, so a change that came without any event is
        // still seen.
        if (left.count() <= 0 || !m_recorder->wait_beyond(seen, left))
            return read<bool>(pred);
    }
}

bool DriverRig::wait_settled(std::chrono::milliseconds limit)
{
    // Settled means no restart is pending and InterfaceReady reports 1.
    return wait_until([](ZelkFireWire& d) { return !d.RestartPending() && d.InterfaceReady() == 1; }, limit);
}

bool DriverRig::wait_restarts(size_t n, std::chrono::milliseconds limit)
{
    // Counts InterfaceReady notifications beyond those already recorded: with 2 recorded and n of
    // 1, it waits for a third.
    const size_t target = m_recorder->count(krel::sorn::kBusNotificationInterfaceReady) + n;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_recorder->count(krel::sorn::kBusNotificationInterfaceReady) < target) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !m_recorder->wait_beyond(m_recorder->total(), left))
            return m_recorder->count(krel::sorn::kBusNotificationInterfaceReady) >= target;
    }
    return true;
}

uint64_t DriverRig::owner(sim::SornMixer* mixer)
{
    uint64_t value = 0;
    // The owner is read on the bus's loop through run_sync, in step with the simulation.
    m_firewire->bus().loop().run_sync([&] { value = mixer->owner(); });
    return value;
}

uint64_t DriverRig::expected_owner(uint32_t slot)
{
    return read<uint64_t>([slot](ZelkFireWire& d) {
        const FWAddress& a = d.DeviceRecord(slot).notification_address;
        // Packs the address as a 64-bit FireWire address: node ID in the top 16 bits, addressHi in
        // the next 16, addressLo in the low 32. For example, node 0xFFC0, hi 0xFFFF and lo
        // 0xF0000000 give 0xFFC0FFFFF0000000.
        return (uint64_t(a.nodeID) << 48) | (uint64_t(a.addressHi) << 32) | a.addressLo;
    });
}

int DriverRig::slot_of(uint64_t guid)
{
    return read<int>([guid](ZelkFireWire& d) {
        // Only slots with a unit are matched; -1 means no slot holds that GUID.
        for (uint32_t s = 0; s < krel::sorn::kKREL_SORN_DEVICES; ++s)
            if (d.DeviceRecord(s).unit && d.DeviceRecord(s).guid == guid)
                return int(s);
        return -1;
    });
}

} // namespace kexttest
