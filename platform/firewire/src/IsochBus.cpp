/*
 * Simulates the isochronous side of a FireWire bus. Each cycle, host talker contexts and plugged
 * devices send packets, and deliver hands each packet to host listeners on its channel and to
 * devices whose listen mask has that channel's bit, never back to the sender. Cycles run in one of
 * two ways: in stepped mode a test calls run, which advances a manual clock one cycle at a time;
 * in real-time mode a background thread wakes once per batch, catches up to the kernel clock, and
 * rests while nothing takes part. run_cycles holds the dispatch mutex throughout but releases
 * m_cycle_mutex before context callbacks run, so callbacks can start or stop contexts. The bus
 * also hands out channels and bandwidth units, and can be told to fail chosen allocations a set
 * number of times.
 */
#include "firewire/IsochBus.h"

#include "firewire/NodeDevice.h"

#include <kern/Clock.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <ctime>

namespace fw {

namespace {

// Further behind than this, the thread skips cycles instead of catching up.
constexpr uint64_t kMostCatchUpCycles = 800;
// The length of one batch in nanoseconds; the real-time thread sleeps until multiples of it.
constexpr uint64_t kRealTimeBatch_ns = IsochBus::kRealTimeBatchCycles * kNanosecondsPerCycle;
constexpr uint64_t kNanosecondsPerSecond = 1000000000;

template <typename T>
void erase_value(std::vector<T>& values, const T& value)
{
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

// This uses the same clock that clock_nanosleep waits on below, so a deadline computed from it is
// a valid absolute time there.
uint64_t monotonic_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * kNanosecondsPerSecond + uint64_t(now.tv_nsec);
}

// Sleeps until the monotonic clock reaches `deadline_ns`: an absolute deadline, so a late wake-up
// never pushes the later ones back.
void sleep_until_monotonic(uint64_t deadline_ns)
{
    timespec deadline{};
    deadline.tv_sec = time_t(deadline_ns / kNanosecondsPerSecond);
    deadline.tv_nsec = long(deadline_ns % kNanosecondsPerSecond);
    // clock_nanosleep returns the error number itself, so only EINTR retries; success or any other
    // error ends the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

// Hands a device's packets to the engine, remembering who sent them.
class IsochBus::DeviceSender final : public IsochSender {
public:
    // The cycle is kept by reference, so the sender must not outlive the CycleInfo it was given;
    // run_one_cycle makes one on its stack for each device.
    DeviceSender(IsochBus& bus, const CycleInfo& cycle, const NodeDevice* from)
        : m_bus(bus)
        , m_cycle(cycle)
        , m_from(from)
    {
    }
    void send(const IsochPacket& packet) override
    {
        // deliver uses the channel as a bit position in 64-bit masks.
        assert(packet.channel < kIsochChannelCount);
        ++m_bus.m_stats.device_packets_sent;
        m_bus.deliver(m_cycle, packet, m_from);
    }
    // This tells whether anyone other than the sending device hears the channel, using the masks
    // run_one_cycle sampled at the start of the cycle; the sender's own listening does not count.
    bool heard(uint8_t channel) const override
    {
        assert(channel < kIsochChannelCount);
        const uint64_t bit = uint64_t(1) << channel;
        if ((m_bus.m_host_listen_mask & bit) != 0)
            return true;
        for (const Device& device : m_bus.m_devices)
            if (device.device != m_from && (device.listen_mask & bit) != 0)
                return true;
        return false;
    }

private:
    IsochBus& m_bus;
    const CycleInfo& m_cycle;
    const NodeDevice* m_from;
};

// Stepped mode starts counting at the first cycle boundary at or after the manual clock. Real-time
// mode starts at the cycle the kernel clock is in, and m_next_cycle is set before the thread
// starts.
IsochBus::IsochBus(CycleMode mode, kern::ManualClock* stepped_clock)
    : m_mode(mode)
    , m_clock(stepped_clock)
{
    if (m_mode == CycleMode::stepped) {
        assert(m_clock);
        m_next_cycle = first_cycle_at_or_after(m_clock->now_ns());
    } else {
        m_next_cycle = kern::now_ns() / kNanosecondsPerCycle;
        m_thread = std::thread([this] { thread_main(); });
    }
    m_devices.reserve(8);
    m_talkers.reserve(16);
    m_listeners.reserve(16);
}

IsochBus::~IsochBus()
{
    close();
}

// The thread is stopped and joined first. Then the dispatch and cycle locks are taken in the same
// order as run_cycles, so no cycle or callback is running when the bus is marked closed and its
// devices are forgotten. close must not be called from the bus thread.
void IsochBus::close()
{
    {
        std::lock_guard<std::mutex> lock(m_thread_mutex);
        // The flag is set under m_thread_mutex so that thread_main cannot miss the notify between
        // checking its predicate and starting to wait.
        m_stopping.store(true);
        m_thread_wake.notify_all();
    }
    if (m_thread.joinable()) {
        assert(std::this_thread::get_id() != m_thread.get_id());
        m_thread.join();
    }
    // When called from inside a callback, lock_dispatch returns an empty lock, because the
    // dispatch mutex is already held.
    std::unique_lock<std::mutex> dispatch = lock_dispatch();
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    m_closed = true;
    m_devices.clear();
}

uint32_t IsochBus::cycle_timer() const
{
    return cycle_timer_at_ns(kern::now_ns());
}

uint64_t IsochBus::next_cycle() const
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    return m_next_cycle;
}

// Runs one cycle at a time, then moves the manual clock to the end of that cycle; for example,
// cycle 5 leaves the clock at 6 * kNanosecondsPerCycle. It stops early once the bus is closed.
void IsochBus::run(uint64_t cycles)
{
    assert(m_mode == CycleMode::stepped);
    for (uint64_t i = 0; i < cycles; ++i) {
        uint64_t cycle = 0;
        {
            std::lock_guard<std::mutex> lock(m_cycle_mutex);
            if (m_closed)
                return;
            // Time moved on by other means (a test advancing the clock itself): those cycles
            // passed without anything on the bus.
            m_next_cycle = std::max(m_next_cycle, first_cycle_at_or_after(m_clock->now_ns()));
            cycle = m_next_cycle;
        }
        run_cycles(cycle, 1);
        m_clock->advance_to((cycle + 1) * kNanosecondsPerCycle);
    }
}

void IsochBus::activity_changed()
{
    // Stepped mode has no thread to wake.
    if (m_mode != CycleMode::real_time)
        return;
    std::lock_guard<std::mutex> lock(m_thread_mutex);
    ++m_activity;
    m_thread_wake.notify_all();
}

bool IsochBus::has_participants() const
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    if (m_closed)
        return false;
    if (!m_talkers.empty() || !m_listeners.empty())
        return true;
    for (const Device& device : m_devices)
        if (device.device->isoch_active())
            return true;
    return false;
}

void IsochBus::thread_main()
{
    for (;;) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(m_thread_mutex);
            if (m_stopping.load())
                return;
            seen = m_activity;
        }
        // run_while_active returns when the participants are gone or a stop is requested; the loop
        // then checks the stop flag again.
        if (has_participants()) {
            run_while_active();
            continue;
        }
        // Nothing takes part: no cycle has anything to do until something starts. A change after
        // `seen` was taken has moved m_activity on, so it is not slept through.
        std::unique_lock<std::mutex> lock(m_thread_mutex);
        m_resting.store(m_activity == seen);
        m_thread_wake.wait(lock, [&] { return m_stopping.load() || m_activity != seen; });
        m_resting.store(false);
    }
}

void IsochBus::run_while_active()
{
    {
        // The cycles that passed while nothing took part were empty: the count resumes at the
        // cycle now running, without counting them as skipped.
        std::lock_guard<std::mutex> lock(m_cycle_mutex);
        m_next_cycle = std::max(m_next_cycle, kern::now_ns() / kNanosecondsPerCycle);
    }
    while (!m_stopping.load()) {
        // The next batch boundary on the monotonic clock (the kernel clock's time base): the
        // batches stay on cycle boundaries whatever time the last wake-up came.
        sleep_until_monotonic((monotonic_now_ns() / kRealTimeBatch_ns + 1) * kRealTimeBatch_ns);
        if (m_stopping.load())
            return;
        const uint64_t begun = kern::now_ns() / kNanosecondsPerCycle;   // the cycle now running
        uint64_t first = 0;
        uint64_t count = 0;
        {
            std::lock_guard<std::mutex> cycle_lock(m_cycle_mutex);
            // If the clock has not yet reached m_next_cycle, count stays 0 and this batch runs
            // nothing.
            if (begun >= m_next_cycle) {
                // The count includes the cycle now running: with m_next_cycle at 100 and begun at
                // 107, cycles 100 through 107 run, eight in all.
                uint64_t behind = begun + 1 - m_next_cycle;
                // When the thread is too far behind, only the last kRealTimeBatchCycles cycles up
                // to begun are run and the rest are counted as skipped. For example, with a batch
                // of B cycles and 1000 cycles behind, 1000 - B are skipped.
                if (behind > kMostCatchUpCycles) {
                    m_stats.cycles_skipped += behind - kRealTimeBatchCycles;
                    m_next_cycle = begun + 1 - kRealTimeBatchCycles;
                    behind = kRealTimeBatchCycles;
                }
                first = m_next_cycle;
                count = behind;
            }
        }
        // Cycles run in chunks of kCallbackCycles, and callbacks run after each chunk; for
        // example, 10 cycles in chunks of 4 run as 4, 4 and 2.
        for (uint64_t done = 0; done < count; done += kCallbackCycles)
            run_cycles(first + done, std::min(kCallbackCycles, count - done));
        if (!has_participants())
            return;
    }
}

std::unique_lock<std::mutex> IsochBus::lock_dispatch()
{
    // This lets start_context, stop_context and close be called from a context callback without
    // deadlocking on m_dispatch_mutex.
    if (m_dispatch_thread.load() == std::this_thread::get_id())
        return {};   // inside a callback: the dispatch lock is ours already
    return std::unique_lock<std::mutex>(m_dispatch_mutex);
}

void IsochBus::run_cycles(uint64_t first, uint64_t count)
{
    // A callback thread already holds m_dispatch_mutex, so calling this from a callback would
    // deadlock.
    assert(m_dispatch_thread.load() != std::this_thread::get_id());
    std::lock_guard<std::mutex> dispatch(m_dispatch_mutex);
    {
        std::lock_guard<std::mutex> lock(m_cycle_mutex);
        if (m_closed)
            return;
        const uint64_t started_ns = m_mode == CycleMode::real_time ? monotonic_now_ns() : 0;
        for (uint64_t cycle = first; cycle < first + count; ++cycle)
            run_one_cycle(cycle);
        m_next_cycle = first + count;
        if (m_mode == CycleMode::real_time)
            m_stats.cycles_ns += monotonic_now_ns() - started_ns;
    }
    // The dispatch thread is recorded only after m_cycle_mutex is released, so callbacks can take
    // that lock through start_context, stop_context or the allocators, and lock_dispatch
    // recognises the callback thread.
    m_dispatch_thread.store(std::this_thread::get_id());
    // The interrupt of these cycles was due as the last of them ended (stepped mode runs each
    // cycle on time already).
    std::optional<kern::ScopedInterruptTime> interrupt;
    if (m_mode == CycleMode::real_time)
        interrupt.emplace(std::min((first + count) * kNanosecondsPerCycle, kern::clock().now_ns()));
    run_callbacks();
    interrupt.reset();
    m_dispatch_thread.store(std::thread::id());
}

// The parameter is the cycle number. Listen masks are sampled once at the start so every delivery
// in the cycle sees the same view, and host talkers send before devices do.
void IsochBus::run_one_cycle(uint64_t count)
{
    const CycleInfo cycle{count, cycle_timer_of(count)};
    for (Device& device : m_devices)
        device.listen_mask = device.device->isoch_listen_mask();
    m_host_listen_mask = 0;
    for (const HostIsochContext* listener : m_listeners)
        m_host_listen_mask |= uint64_t(1) << (listener->channel() % kIsochChannelCount);

    for (HostIsochContext* talker : m_talkers) {
        IsochPacket packet;
        // A talker that returns false sends nothing this cycle. Otherwise its packet goes out on
        // the talker's own channel, whatever channel transmit set.
        if (talker->transmit(cycle, packet)) {
            packet.channel = talker->channel();
            ++m_stats.host_packets_sent;
            deliver(cycle, packet, nullptr);
        }
    }
    for (Device& device : m_devices) {
        DeviceSender sender(*this, cycle, device.device);
        device.device->isoch_cycle(cycle, sender);
    }
    ++m_stats.cycles_run;
}

// For host packets from is null, so every listening device hears them; a device never receives its
// own packets back.
void IsochBus::deliver(const CycleInfo& cycle, const IsochPacket& packet, const NodeDevice* from)
{
    for (HostIsochContext* listener : m_listeners)
        if (listener->channel() == packet.channel)
            listener->receive(cycle, packet);
    const uint64_t bit = uint64_t(1) << packet.channel;
    for (Device& device : m_devices)
        if ((device.listen_mask & bit) != 0 && device.device != from)
            device.device->isoch_receive(cycle, packet);
}

void IsochBus::run_callbacks()
{
    // lose is one budget of callbacks to drop, used in turn by every context, which may lower it.
    // Only the amount used is subtracted from m_faults, so a set_faults call made in the meantime
    // is not overwritten.
    uint32_t lose = 0;
    {
        std::lock_guard<std::mutex> lock(m_fault_mutex);
        lose = m_faults.lost_callbacks;
    }
    const uint32_t lose_before = lose;
    uint64_t ran = 0;
    // By index: a callback may stop its own context (or start another), which changes the lists.
    for (size_t i = 0; i < m_talkers.size(); ++i)
        ran += m_talkers[i]->run_callbacks(lose);
    for (size_t i = 0; i < m_listeners.size(); ++i)
        ran += m_listeners[i]->run_callbacks(lose);
    if (lose != lose_before) {
        std::lock_guard<std::mutex> lock(m_fault_mutex);
        const uint32_t lost = lose_before - lose;
        m_faults.lost_callbacks -= std::min(m_faults.lost_callbacks, lost);
        std::lock_guard<std::mutex> stats(m_cycle_mutex);
        m_stats.callbacks_lost += lost;
    }
    std::lock_guard<std::mutex> stats(m_cycle_mutex);
    m_stats.callbacks_run += ran;
}

// --- IRM ---

std::optional<uint8_t> IsochBus::allocate_channel(uint64_t candidates)
{
    if (take_fault(IsochFault::channel_allocation))
        return std::nullopt;
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    // For example, candidates 0b1100 with channel 2 in use leaves 0b1000, so channel 3 is taken. A
    // pending injected fault fails the call before the lock is taken.
    const uint64_t free = candidates & ~m_channels_in_use;
    if (free == 0)
        return std::nullopt;
    // free is nonzero here, so __builtin_ctzll is defined, and the lowest free candidate wins.
    const uint8_t channel = uint8_t(__builtin_ctzll(free));
    m_channels_in_use |= uint64_t(1) << channel;
    return channel;
}

void IsochBus::release_channel(uint8_t channel)
{
    assert(channel < kIsochChannelCount);
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    m_channels_in_use &= ~(uint64_t(1) << channel);
}

bool IsochBus::allocate_bandwidth(uint32_t units)
{
    if (take_fault(IsochFault::bandwidth_allocation))
        return false;
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    // A request that would exceed the budget fails without taking anything: with a budget of 100
    // and 90 used, 20 units are refused but 10 are granted.
    if (m_bandwidth_used + units > m_bandwidth_budget)
        return false;
    m_bandwidth_used += units;
    return true;
}

void IsochBus::release_bandwidth(uint32_t units)
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    assert(units <= m_bandwidth_used);
    m_bandwidth_used -= std::min(units, m_bandwidth_used);
}

uint64_t IsochBus::channels_in_use() const
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    return m_channels_in_use;
}

uint32_t IsochBus::bandwidth_available() const
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    // This returns zero rather than a wrapped value when set_bandwidth_budget has lowered the
    // budget below what is already used.
    return m_bandwidth_used >= m_bandwidth_budget ? 0 : m_bandwidth_budget - m_bandwidth_used;
}

void IsochBus::set_bandwidth_budget(uint32_t units)
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    m_bandwidth_budget = units;
}

uint32_t IsochBus::bandwidth_units(uint32_t packet_bytes, uint32_t speed)
{
    // Isochronous header, header CRC and data CRC: 3 quadlets around the payload.
    constexpr uint32_t kFramingQuadlets = 3;
    // Arbitration and gap time of one packet.
    constexpr uint32_t kOverheadUnits = 32;
    // For example, 100 bytes at speed 2 is 25 + 3 = 28 quadlets at 16 >> 2 = 4 units each, so 32 +
    // 112 = 144 units in all. Speeds above 3 count as 3.
    const uint32_t quadlets = (packet_bytes + 3) / 4 + kFramingQuadlets;
    const uint32_t units_per_quadlet = 16u >> std::min<uint32_t>(speed, 3);
    return kOverheadUnits + quadlets * units_per_quadlet;
}

// --- Participants ---

void IsochBus::add_device(NodeDevice* device)
{
    assert(device);
    {
        std::lock_guard<std::mutex> lock(m_cycle_mutex);
        // A device added after close is dropped, but activity_changed still runs.
        if (!m_closed)
            m_devices.push_back(Device{device, 0});
    }
    activity_changed();   // it may be streaming already
}

void IsochBus::remove_device(NodeDevice* device)
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    m_devices.erase(std::remove_if(m_devices.begin(), m_devices.end(),
                                   [device](const Device& entry) { return entry.device == device; }),
                    m_devices.end());
}

void IsochBus::start_context(HostIsochContext* context)
{
    assert(context);
    {
        std::unique_lock<std::mutex> dispatch = lock_dispatch();
        std::lock_guard<std::mutex> lock(m_cycle_mutex);
        // Each context goes into one list, chosen by whether it talks; adding it a second time
        // changes nothing.
        std::vector<HostIsochContext*>& list = context->talking() ? m_talkers : m_listeners;
        if (std::find(list.begin(), list.end(), context) == list.end())
            list.push_back(context);
    }
    activity_changed();
}

void IsochBus::stop_context(HostIsochContext* context)
{
    // The context is removed from both lists, whichever it was in. Holding the dispatch lock means
    // that no callback from another thread's cycle is still running when this returns.
    std::unique_lock<std::mutex> dispatch = lock_dispatch();
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    erase_value(m_talkers, context);
    erase_value(m_listeners, context);
}

size_t IsochBus::started_contexts() const
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    return m_talkers.size() + m_listeners.size();
}

// --- Faults and statistics ---

void IsochBus::set_faults(const IsochFaults& faults)
{
    std::lock_guard<std::mutex> lock(m_fault_mutex);
    m_faults = faults;
}

IsochFaults IsochBus::faults() const
{
    std::lock_guard<std::mutex> lock(m_fault_mutex);
    return m_faults;
}

bool IsochBus::take_fault(IsochFault fault)
{
    std::lock_guard<std::mutex> lock(m_fault_mutex);
    uint32_t* count = nullptr;
    switch (fault) {
    case IsochFault::channel_creation: count = &m_faults.fail_channel_creations; break;
    case IsochFault::channel_allocation: count = &m_faults.fail_channel_allocations; break;
    case IsochFault::bandwidth_allocation: count = &m_faults.fail_bandwidth_allocations; break;
    case IsochFault::port_creation: count = &m_faults.fail_port_creations; break;
    case IsochFault::pool_creation: count = &m_faults.fail_pool_creations; break;
    }
    // Each call finds the remaining count for its kind; a nonzero count loses one failure and
    // fails the operation, and zero lets the operation go ahead.
    if (*count == 0)
        return false;
    --*count;
    return true;
}

IsochStats IsochBus::stats() const
{
    std::lock_guard<std::mutex> lock(m_cycle_mutex);
    return m_stats;
}

} // namespace fw
