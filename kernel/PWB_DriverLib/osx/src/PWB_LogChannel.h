#pragma once

// The library's view of one log channel, private to PWB_DriverLib.
//
// The poster never reads the ring's address or size from the shared log state: that state is
// also mapped into user-space log clients, so any process could rewrite them and steer kernel
// stores anywhere. The ring's address and index mask are copied into a kernel-private sink at
// open time, and the posters index with that copy only.

#include "PWB_LogLayout.h"

#include <atomic>

namespace krel::log_channel {

struct Sink {
    PWB_LogState* state;   // the word owner for writeCount, enableFlags and the trigger
    PWB_LogEntry* entries; // indexMask + 1 entries, as lent at open time
    uint32_t indexMask;
};

enum class Channel { Std, Rlt };

// The sink a poster uses now: the connected one, or a discard sink (a private one-entry ring
// and state) while not connected, so a poster that passed its guard just before the last close
// still writes somewhere harmless. Loaded with acquire by the posters, from any context.
const Sink* current(Channel channel);

// Under the open/close lock only. Publishes a connected sink for the log state the service lent.
// Two sink slots per channel alternate between opens so a poster still holding the sink of the
// previous connection never sees its fields rewritten.
void connect(Channel channel, PWB_LogState* state, PWB_LogEntry* entries, uint32_t indexMask);

// Under the open/close lock only. Back to the discard sink.
void disconnect(Channel channel);

} // namespace krel::log_channel
