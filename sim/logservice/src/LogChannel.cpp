/*
 * Builds one log channel from two allocations: a zeroed ChannelState in pageable memory and a
 * vector holding four guard entries, the ring and four more guard entries. The state's entries
 * field points at the ring, past the first guards. Writers claim a slot by bumping write_count
 * atomically. Each writer holds the slot's category at 0 while it fills the slot, then publishes
 * the real category. The single reader follows write_count with its own m_read_count and counts
 * anything overrun as lost. Categories matching the trigger mask start a countdown whose last step
 * tells the caller to freeze.
 */
#include "logservice/LogChannel.h"

#include <IOKit/IOLib.h>

#include <cassert>
#include <cstring>
#include <new>

namespace zelk::sim {

namespace {

constexpr uint8_t kGuardByte = 0xA5;
constexpr uint32_t kTriggerCountdownStart = 50;

// IOMallocPageable memory is what lets user clients map the same record; a null result becomes
// std::bad_alloc, so a LogChannel never holds a null state.
log_wire::ChannelState* allocate_state()
{
    void* memory = IOMallocPageable(sizeof(log_wire::ChannelState), alignof(log_wire::ChannelState));
    if (!memory)
        throw std::bad_alloc();
    return new (memory) log_wire::ChannelState {}; // the allocation is zeroed; so is the record
}

} // namespace

LogChannel::LogChannel(uint32_t tag, uint32_t ring_entries)
    : m_state(allocate_state())
    , m_storage(ring_entries + 2 * kGuardEntries)
    , m_ring_entries(ring_entries)
{
    // The index arithmetic below masks with ring_entries - 1, which picks every slot exactly once
    // only for a power of two.
    assert(ring_entries != 0 && (ring_entries & (ring_entries - 1)) == 0);
    // Zeroing the whole store first leaves every ring category at 0, the "not yet written" mark
    // the reader stops at.
    std::memset(static_cast<void*>(m_storage.data()), 0, m_storage.size() * sizeof(log_wire::Entry));
    // The guard entries on both sides get the guard byte so guards_intact can detect a write that
    // strays outside the ring.
    std::memset(static_cast<void*>(m_storage.data()), kGuardByte, kGuardEntries * sizeof(log_wire::Entry));
    std::memset(static_cast<void*>(m_storage.data() + kGuardEntries + ring_entries), kGuardByte,
                kGuardEntries * sizeof(log_wire::Entry));

    m_state->tag = tag;
    // Clients index from this address with index_mask, so it must skip the leading guard entries.
    m_state->entries = reinterpret_cast<uintptr_t>(m_storage.data() + kGuardEntries);
    m_state->index_mask = ring_entries - 1;
}

void LogChannel::FreeState::operator()(log_wire::ChannelState* state) const
{
    IOFreePageable(state, sizeof(log_wire::ChannelState));
}

const log_wire::Entry& LogChannel::slot(uint32_t index) const
{
    assert(index < m_ring_entries);
    return m_storage[kGuardEntries + index];
}

std::vector<LogRecord> LogChannel::read_new()
{
    const uint32_t written = __atomic_load_n(&m_state->write_count, __ATOMIC_ACQUIRE);
    // Unsigned subtraction survives the 32-bit counter wrapping: read at 0xFFFFFFFE and written at
    // 2 gives 4 pending.
    uint32_t pending = written - m_read_count;
    // Overrun example: a 1024-entry ring, read at 0 and written at 1500 adds 476 to lost and
    // resumes reading at 476, the oldest slot still holding its entry.
    if (pending > m_ring_entries) {
        m_lost += pending - m_ring_entries;
        m_read_count = written - m_ring_entries;
        pending = m_ring_entries;
    }

    std::vector<LogRecord> records;
    records.reserve(pending);
    for (; m_read_count != written; ++m_read_count) {
        const log_wire::Entry& entry = slot(m_read_count & (m_ring_entries - 1));
        const uint32_t category = __atomic_load_n(&entry.category, __ATOMIC_ACQUIRE);
        // m_read_count stays on this entry, so the next read_new retries it instead of skipping
        // it.
        if (category == 0)
            break; // still being written: taken by the next read
        LogRecord record;
        record.message_id = entry.message_id;
        record.category = category;
        record.time_ns = entry.time_ns;
        std::memcpy(record.args, entry.args, sizeof record.args);
        records.push_back(record);
    }
    return records;
}

bool LogChannel::write_entry(uint32_t category, uint32_t message_id, uint64_t time_ns, const int64_t (&args)[4])
{
    // The fetch_add hands each concurrent writer its own count, and the low bits of that count
    // pick the slot.
    const uint32_t taken = __atomic_fetch_add(&m_state->write_count, 1u, __ATOMIC_SEQ_CST);
    log_wire::Entry& entry = m_storage[kGuardEntries + (taken & (m_ring_entries - 1))];

    // The slot is first marked unfinished, and the release fence orders that mark before the new
    // fields, so a reader never pairs new data with the slot's old category.
    __atomic_store_n(&entry.category, 0u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    entry.time_ns = time_ns;
    entry.message_id = message_id;
    std::memcpy(entry.args, args, sizeof entry.args);
    // The release store publishes the finished entry; it pairs with the reader's acquire load of
    // category.
    __atomic_store_n(&entry.category, category, __ATOMIC_RELEASE);

    if ((category & __atomic_load_n(&m_state->trigger_mask, __ATOMIC_RELAXED)) != 0) {
        // The exchange succeeds only from 0, so a trigger during a running countdown does not
        // restart it.
        uint32_t idle = 0;
        __atomic_compare_exchange_n(&m_state->trigger_countdown, &idle, kTriggerCountdownStart, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (__atomic_load_n(&m_state->trigger_countdown, __ATOMIC_SEQ_CST) == 0)
        return false;
    // Trace: the trigger entry sets 50 and decrements to 49 here. The 49th write after it sees 1,
    // takes the count to 0 and returns true, which makes 50 entries in all.
    const auto before = static_cast<int32_t>(__atomic_fetch_sub(&m_state->trigger_countdown, 1u, __ATOMIC_SEQ_CST));
    return before <= 1;
}

void LogChannel::freeze()
{
    __atomic_store_n(&m_state->enable_flags, 0u, __ATOMIC_SEQ_CST);
}

void LogChannel::set_enable_flags(uint32_t flags)
{
    // The countdown is cleared before enabling, so a countdown that is still running cannot freeze
    // the channel again straight after it is re-enabled.
    __atomic_store_n(&m_state->trigger_countdown, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&m_state->enable_flags, flags, __ATOMIC_SEQ_CST);
}

void LogChannel::set_trigger_mask(uint32_t mask)
{
    __atomic_store_n(&m_state->trigger_mask, mask, __ATOMIC_SEQ_CST);
}

bool LogChannel::guards_intact() const
{
    const auto intact = [](const log_wire::Entry* first) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(first);
        // Every byte of both guard blocks must still be the guard byte.
        for (size_t i = 0; i < kGuardEntries * sizeof(log_wire::Entry); ++i) {
            if (bytes[i] != kGuardByte)
                return false;
        }
        return true;
    };
    return intact(m_storage.data()) && intact(m_storage.data() + kGuardEntries + m_ring_entries);
}

} // namespace zelk::sim
