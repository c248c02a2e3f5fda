#pragma once

// One channel of the driver log service: its state record and its entry ring, which the service
// lends to kernel clients, and the reader's side of the ring.
//
// The state lives in its own IOMallocPageable allocation, so user clients' processes can map the
// very record kernel clients and the service use. The ring stays kernel memory.
//
// Clients write entries from any thread without a lock; write_entry() may be called from any
// thread too; read_new() and the setters are for one reader thread (a test or the daemon's log
// printer).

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
    // `ring_entries` must be a power of two. Throws std::bad_alloc when the shared state cannot
    // be allocated.
    LogChannel(uint32_t tag, uint32_t ring_entries);

    LogChannel(const LogChannel&) = delete;
    LogChannel& operator=(const LogChannel&) = delete;

    uint32_t tag() const { return m_state->tag; }
    uint32_t ring_entries() const { return m_ring_entries; }

    // The record lent to clients; stays at the same address for the channel's life.
    log_wire::ChannelState* state() { return m_state.get(); }
    const log_wire::Entry& slot(uint32_t index) const;

    // Writes one entry as a kernel client does (category last), for a message a user client
    // posted. The slot comes from the service's own ring size, never from the shared state's
    // pointer or mask. Runs the trigger rule: a category sharing a bit with the trigger mask
    // starts a 50-message countdown; true when this entry ended one, and the caller then clears
    // both channels' enable words. Any thread, no lock.
    bool write_entry(uint32_t category, uint32_t message_id, uint64_t time_ns, const int64_t (&args)[4]);
    // Clears the enable word (the end of a trigger countdown). Any thread.
    void freeze();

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

    struct FreeState {
        void operator()(log_wire::ChannelState* state) const;
    };

    std::unique_ptr<log_wire::ChannelState, FreeState> m_state; // IOMallocPageable
    std::vector<log_wire::Entry> m_storage; // guard entries, the ring, guard entries
    uint32_t m_ring_entries;
    uint32_t m_read_count = 0; // writeCount value up to which the reader has taken entries
    uint64_t m_lost = 0;
};

} // namespace zelk::sim
