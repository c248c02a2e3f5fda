#pragma once

// One channel of the driver log service: its state record and its entry ring, which the service
// lends to kernel clients, and the reader's side of the ring.
//
// Clients write entries from any thread without a lock; read_new() and the setters are for one
// reader thread (a test or the daemon's log printer).

#include "logservice/LogWire.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace zelk::sim {

// One complete entry as the reader took it out of the ring.
struct LogRecord {
    uint32_t message_id = 0;
    uint32_t category = 0;
    uint64_t time_ns = 0;
    int64_t args[4] {};
};

class LogChannel {
public:
    // `ring_entries` must be a power of two.
    LogChannel(uint32_t tag, uint32_t ring_entries);

    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    uint32_t tag() const { return m_state->tag; }
    uint32_t ring_entries() const { return m_ring_entries; }

    // The record lent to clients; stays at the same address for the channel's life.
    log_wire::ChannelState* state() { return m_state.get(); }
    const log_wire::Entry& slot(uint32_t index) const;

    // Complete entries written since the last call, oldest first. Stops before the first entry a
    // client is still writing. Entries overwritten before they were read count as lost.
    std::vector<LogRecord> read_new();
    uint64_t lost() const { return m_lost; }

    // Sets the enable word; a running or finished trigger countdown is cleared first, so a
    // frozen channel logs again.
    void set_enable_flags(uint32_t flags);
    void set_trigger_mask(uint32_t mask);
    uint32_t enable_flags() const { return m_state->enable_flags; }
    uint32_t write_count() const { return m_state->write_count; }

    // True while nothing was written into the guard entries on either side of the ring.
    bool guards_intact() const;

private:
    static constexpr uint32_t kGuardEntries = 4;

    std::unique_ptr<log_wire::ChannelState> m_state;
    std::vector<log_wire::Entry> m_storage; // guard entries, the ring, guard entries
    uint32_t m_ring_entries;
    uint32_t m_read_count = 0; // writeCount value up to which the reader has taken entries
    uint64_t m_lost = 0;
};

} // namespace zelk::sim
