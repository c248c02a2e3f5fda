#pragma once
// The isochronous side of the simulated bus: the cycle clock, channels and bandwidth (the
// isochronous resource manager), and the packets of every cycle between the host's DMA contexts
// and the devices.
//
// Each cycle, in this order: every started host talker sends its packet (delivered at once to
// the host listeners and the devices listening on that channel), then every device sends its own
// packets (delivered the same way), then the callbacks the host programs asked for run. One
// packet per channel per cycle.
//
// Two ways to run the clock:
// - CycleMode::real_time (the daemon): cycle N starts at kernel uptime N × 125 µs. While anything
//   takes part in the cycles (a started host context, or a device whose isoch_active() holds),
//   the bus's isochronous thread sleeps to absolute deadlines on the monotonic clock,
//   kRealTimeBatchCycles apart, and at each one runs every cycle that has begun since, in order,
//   with the callbacks those cycles queued after every kCallbackCycles of them: the packets,
//   their cycle timer values and their order are exactly those of cycle-by-cycle running, only
//   handed over in batches. A callback thus comes at most kCallbackCycles after its packet in the
//   order of events, also while the thread catches up after a stall; and while it runs, uptime
//   on its thread reads the moment its interrupt was due, the end of the last of those cycles
//   (kern::ScopedInterruptTime). Its time stamps thus do not depend on the batch, but they are
//   those of an interrupt per round of kCallbackCycles, not per group: up to 875 us after the
//   group's last packet. Uptime does not move while a callback runs; durations read the clock.
//   Cycles missed by more than 100 ms (a stopped process) are skipped, as a real controller
//   skips them. While nothing takes part, a cycle has nothing to do: the thread sleeps until a
//   context starts or a device tells its port (BusPort::isoch_activity_changed()), and the
//   cycles in between are simply not run.
// - CycleMode::stepped (tests): nothing runs by itself. run(cycles) runs the cycles on the
//   caller's thread, callbacks included, and moves the given kern::ManualClock to the start of
//   the next cycle after each one, so kernel uptime, timers and the cycle timer stay together.
//   Install that clock as the kernel clock (kern::ScopedClock) for the test.
//
// Locks: the cycle lock guards the devices, the started contexts and the IRM; it is held while
// cycles run, never while callbacks or port calls run. Callbacks run under a dispatch lock that
// stop_context() also takes, so that once stop_context() returns, no callback of that context
// starts (unless stop_context() was called from a callback, which is allowed).

#include "firewire/CycleTime.h"
#include "firewire/Isoch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kern {
class ManualClock;
}

namespace fw {

class NodeDevice;

enum class CycleMode { real_time, stepped };

// Faults a test can ask for; each count is used up one per event. Any thread.
struct IsochFaults {
    uint32_t fail_channel_creations = 0;   // IOFireWireBus::createIsochChannel returns null
    uint32_t fail_channel_allocations = 0; // the IRM has no free channel
    uint32_t fail_bandwidth_allocations = 0; // the IRM has no bandwidth left
    uint32_t fail_port_creations = 0;      // createLocalIsochPort returns null
    uint32_t fail_pool_creations = 0;      // createDCLPool returns null
    uint32_t lost_callbacks = 0;           // queued program callbacks dropped without running
};

enum class IsochFault { channel_creation, channel_allocation, bandwidth_allocation, port_creation,
                        pool_creation };

struct IsochStats {
    uint64_t cycles_run = 0;
    uint64_t cycles_skipped = 0;     // real time only: cycles the thread fell too far behind on
    uint64_t host_packets_sent = 0;
    uint64_t device_packets_sent = 0;
    uint64_t callbacks_run = 0;
    uint64_t callbacks_lost = 0;
    // Real time only: wall time the isochronous thread spent running cycles (the devices' packets
    // and the host contexts' DMA), callbacks and waits apart. The simulated hardware's own work.
    uint64_t cycles_ns = 0;
};

class IsochBus {
public:
    // The bandwidth the IRM hands out per cycle, in allocation units (one quadlet at S1600).
    static constexpr uint32_t kDefaultBandwidthUnits = 4915;
    // Real time: the cycles run per wake-up of the isochronous thread while it runs (8 ms). A
    // wake-up costs tens of microseconds of the host's time, so batches are long. Within a batch
    // the callbacks run in rounds of kCallbackCycles, and a callback reads as uptime the time its
    // round's interrupt was due (the end of the round's last cycle), not the time the batch runs
    // it. So a group's stamp does not depend on the batch, but it lies 0 to 875 us (up to
    // kCallbackCycles - 1 cycles) after the end of its last packet's cycle. Received packets reach
    // the driver up to a batch late.
    static constexpr uint64_t kRealTimeBatchCycles = 64;
    // Real time: the most cycles run between two rounds of callbacks (1 ms). Fewer than the
    // packets of a driver's callback group, so that a driver which knows where its last callback
    // came knows which packets can have gone out since.
    static constexpr uint64_t kCallbackCycles = 8;

    // `stepped_clock` is required in stepped mode and ignored in real time.
    explicit IsochBus(CycleMode mode, kern::ManualClock* stepped_clock = nullptr);
    ~IsochBus();   // close()s

    IsochBus(const IsochBus&) = delete;
    IsochBus& operator=(const IsochBus&) = delete;

    // Stops the clock for good (idempotent; not from the isochronous context). Afterwards no cycle
    // runs and run() does nothing.
    void close();

    CycleMode mode() const { return m_mode; }

    // --- The clock ---
    // The cycle timer now (from kernel uptime). Any thread.
    uint32_t cycle_timer() const;
    // The number of the next cycle to run.
    uint64_t next_cycle() const;
    // Stepped mode only: runs `cycles` cycles on the caller's thread (not the bus thread, not from
    // a callback).
    void run(uint64_t cycles);
    // Real time: whether the clock rests, its thread asleep until something takes part in the
    // cycles again. Always false in stepped mode. Any thread.
    bool resting() const { return m_resting.load(); }

    // --- Isochronous resource manager. Any thread; never blocks on the cycles for long. ---
    // Claims the lowest free channel of `candidates` (bit n = channel n); nullopt when none is.
    std::optional<uint8_t> allocate_channel(uint64_t candidates);
    void release_channel(uint8_t channel);
    bool allocate_bandwidth(uint32_t units);
    void release_bandwidth(uint32_t units);
    uint64_t channels_in_use() const;
    uint32_t bandwidth_available() const;
    // Changes the budget (tests and benchmarks); what is allocated stays allocated.
    void set_bandwidth_budget(uint32_t units);
    // The allocation units of one packet of `packet_bytes` (isochronous payload) at `speed`
    // (0 = S100 ... 3 = S800): the packet's quadlets with header and CRCs, weighted by speed,
    // plus a fixed arbitration overhead.
    static uint32_t bandwidth_units(uint32_t packet_bytes, uint32_t speed);

    // --- Participants ---
    // Devices, from the bus thread at plug and unplug. remove_device() returns once no hook of the
    // device is running and none will be called again.
    void add_device(NodeDevice* device);
    void remove_device(NodeDevice* device);
    // A device's isoch_active() may have changed (any thread): a sleeping real-time clock looks
    // again whether it has cycles to run.
    void activity_changed();
    // Host contexts (started local ports). start_context() takes part from the next cycle on.
    void start_context(HostIsochContext* context);
    void stop_context(HostIsochContext* context);
    size_t started_contexts() const;

    // --- Faults and statistics. Any thread. ---
    void set_faults(const IsochFaults& faults);
    IsochFaults faults() const;
    // Uses up one count of `fault`; true when the event must fail.
    bool take_fault(IsochFault fault);
    IsochStats stats() const;

private:
    class DeviceSender;
    struct Device {
        NodeDevice* device = nullptr;
        uint64_t listen_mask = 0;   // read at the start of each cycle
    };

    void thread_main();
    // Real time: runs batches of cycles until nothing takes part any more or the bus closes.
    void run_while_active();
    // Whether a cycle would do anything: a host context started or a device active.
    bool has_participants() const;
    // Runs cycles [first, first + count) and then the callbacks.
    void run_cycles(uint64_t first, uint64_t count);
    void run_one_cycle(uint64_t count);
    void deliver(const CycleInfo& cycle, const IsochPacket& packet, const NodeDevice* from);
    void run_callbacks();
    // Locks the dispatch lock unless the caller is running callbacks already.
    std::unique_lock<std::mutex> lock_dispatch();

    const CycleMode m_mode;
    kern::ManualClock* const m_clock;

    // Guards what the cycles use: devices, contexts, IRM, stats.
    mutable std::mutex m_cycle_mutex;
    std::vector<Device> m_devices;
    std::vector<HostIsochContext*> m_talkers;
    std::vector<HostIsochContext*> m_listeners;
    uint64_t m_host_listen_mask = 0;   // the listeners' channels, taken at the start of each cycle
    uint64_t m_channels_in_use = 0;
    uint32_t m_bandwidth_budget = kDefaultBandwidthUnits;
    uint32_t m_bandwidth_used = 0;
    IsochStats m_stats;
    uint64_t m_next_cycle = 0;
    bool m_closed = false;

    // Held while callbacks run (and while the cycles before them run).
    std::mutex m_dispatch_mutex;
    std::atomic<std::thread::id> m_dispatch_thread{};

    mutable std::mutex m_fault_mutex;
    IsochFaults m_faults;

    // Real time only. m_activity counts activity_changed() calls (and starts and stops), so that the
    // idle thread never sleeps through one that came after it last looked.
    std::mutex m_thread_mutex;
    std::condition_variable m_thread_wake;
    uint64_t m_activity = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_resting{false};
    std::thread m_thread;
};

} // namespace fw
