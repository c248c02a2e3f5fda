#pragma once
// How many isochronous objects of the family exist right now, process-wide, so that a test can
// check that a failed or finished set-up gave everything back. The IRM's side (channels and
// bandwidth in use, started contexts) is per bus: see IsochBus.

#include <atomic>
#include <cstdint>

namespace fw {

struct IsochObjectCounts {
    int64_t channels = 0;      // IOFWIsochChannel objects
    int64_t local_ports = 0;   // IOFWLocalIsochPort objects
    int64_t pools = 0;         // IOFWDCLPool objects
    int64_t dcls = 0;          // IOFWDCL objects
    int64_t buffers = 0;       // IOBufferMemoryDescriptor objects
    int64_t maps = 0;          // IOMemoryMap objects

    bool operator==(const IsochObjectCounts& other) const
    {
        return channels == other.channels && local_ports == other.local_ports && pools == other.pools
            && dcls == other.dcls && buffers == other.buffers && maps == other.maps;
    }
    bool operator!=(const IsochObjectCounts& other) const { return !(*this == other); }
};

IsochObjectCounts isoch_object_counts();

// The next `count` IOBufferMemoryDescriptor creations fail (a fault knob; buffers belong to no
// bus, so this one is process-wide). Any thread.
void fail_next_buffer_creations(uint32_t count);

namespace detail {
enum class IsochObject { channel, local_port, pool, dcl, buffer, map };
void count_isoch_object(IsochObject kind, int delta);
// Uses up one count of fail_next_buffer_creations(); true when this creation must fail.
bool take_buffer_failure();
} // namespace detail

} // namespace fw
