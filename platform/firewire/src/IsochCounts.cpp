/*
 * Keeps process-wide atomic counts of live isochronous objects by kind. detail::count_isoch_object
 * moves them up or down and isoch_object_counts reads them. It also holds how many of the next
 * buffer creations should fail.
 */
#include "firewire/IsochCounts.h"

namespace fw {

namespace {

struct Counters {
    std::atomic<int64_t> channels{0};
    std::atomic<int64_t> local_ports{0};
    std::atomic<int64_t> pools{0};
    std::atomic<int64_t> dcls{0};
    std::atomic<int64_t> buffers{0};
    std::atomic<int64_t> maps{0};
    std::atomic<uint32_t> buffer_failures{0};
};

Counters& counters()
{
    // A function-local static is built on first use, so counting works even during other static
    // initialization.
    static Counters instance;
    return instance;
}

} // namespace

IsochObjectCounts isoch_object_counts()
{
    Counters& c = counters();
    IsochObjectCounts counts;
    // Each count is loaded separately, so the snapshot as a whole is not atomic.
    counts.channels = c.channels.load();
    counts.local_ports = c.local_ports.load();
    counts.pools = c.pools.load();
    counts.dcls = c.dcls.load();
    counts.buffers = c.buffers.load();
    counts.maps = c.maps.load();
    return counts;
}

void fail_next_buffer_creations(uint32_t count)
{
    counters().buffer_failures.store(count);
}

namespace detail {

void count_isoch_object(IsochObject kind, int delta)
{
    Counters& c = counters();
    switch (kind) {
    case IsochObject::channel: c.channels += delta; break;
    case IsochObject::local_port: c.local_ports += delta; break;
    case IsochObject::pool: c.pools += delta; break;
    case IsochObject::dcl: c.dcls += delta; break;
    case IsochObject::buffer: c.buffers += delta; break;
    case IsochObject::map: c.maps += delta; break;
    }
}

bool take_buffer_failure()
{
    std::atomic<uint32_t>& failures = counters().buffer_failures;
    // On failure, compare_exchange_weak reloads left, so a concurrent taker is noticed and the
    // count never drops below zero.
    uint32_t left = failures.load();
    while (left > 0)
        if (failures.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

} // namespace detail

} // namespace fw
