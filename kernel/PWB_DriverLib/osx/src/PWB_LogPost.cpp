// Posting: one entry into a channel's ring, from any context (work loop, FireWire handlers,
// isochronous callbacks, audio engine threads). No lock, no blocking, no allocation; concurrent
// writers get distinct slots from the atomic increment of writeCount, and wrapping writers
// overwrite the oldest entries.

#include "PWB_DriverLib.h"
#include "PWB_LogChannel.h"

#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

namespace krel {

namespace {

// A trigger message and the next 49 on its channel are written; then both channels freeze.
constexpr uint32_t kTriggerCountdownStart = 50;

void post(log_channel::Channel channel, uint32_t category, uint32_t messageId, int64_t a0, int64_t a1,
          int64_t a2, int64_t a3)
{
    uint64_t now = 0;
    clock_get_uptime(&now);

    const log_channel::Sink* sink = log_channel::current(channel);
    PWB_LogState* state = sink->state;

    // The slot comes from the kernel's own copy of the mask, so the shared writeCount can hold
    // any value without sending the store outside the ring.
    const uint32_t taken = static_cast<uint32_t>(OSIncrementAtomic(&state->writeCount));
    PWB_LogEntry& entry = sink->entries[taken & sink->indexMask];

    uint64_t nanoseconds = 0;
    absolutetime_to_nanoseconds(now, &nanoseconds);

    // Category 0 first and the real category last, so a reader that sees a non-zero category
    // sees the whole entry.
    __atomic_store_n(&entry.category, 0u, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    entry.timeNs = nanoseconds;
    entry.messageId = messageId;
    entry.args[0] = a0;
    entry.args[1] = a1;
    entry.args[2] = a2;
    entry.args[3] = a3;
    __atomic_store_n(&entry.category, category, __ATOMIC_RELEASE);

    if ((category & state->triggerMask) != 0)
        OSCompareAndSwap(0, kTriggerCountdownStart, &state->triggerCountdown);

    if (state->triggerCountdown != 0) {
        const SInt32 before = OSDecrementAtomic(&state->triggerCountdown);
        if (before <= 1) {
            // Freeze: every guard on both channels reads 0 until the service enables them
            // again. The real-time channel first, as its writers are the busiest.
            log_channel::current(log_channel::Channel::Rlt)->state->enableFlags = 0;
            log_channel::current(log_channel::Channel::Std)->state->enableFlags = 0;
        }
    }
}

} // namespace

void PWB_StdMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    post(log_channel::Channel::Std, category, messageId, a0, a1, a2, a3);
}

void PWB_RltMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3)
{
    post(log_channel::Channel::Rlt, category, messageId, a0, a1, a2, a3);
}

} // namespace krel
