/*
 * Keeps, per channel, the sink that posters load. It holds a discard sink in static storage, two
 * connected slots that connect fills in turn, and an atomic pointer that connect and disconnect
 * publish with release. Posters read that pointer with an acquire load.
 */
#include "PWB_LogChannel.h"

namespace krel::log_channel {

namespace {

struct ChannelSinks {
    PWB_LogState discardState {};
    PWB_LogEntry discardEntry {};
    Sink discard { &discardState, &discardEntry, 0 };
    Sink connected[2] {};
    unsigned nextSlot = 0; // changed under the open/close lock only
    std::atomic<const Sink*> current { &discard };
};

ChannelSinks sStd;
ChannelSinks sRlt;

ChannelSinks& sinks(Channel channel)
{
    return channel == Channel::Std ? sStd : sRlt;
}

} // namespace

const Sink* current(Channel channel)
{
    return sinks(channel).current.load(std::memory_order_acquire);
}

void connect(Channel channel, PWB_LogState* state, PWB_LogEntry* entries, uint32_t indexMask)
{
    ChannelSinks& c = sinks(channel);
    Sink& slot = c.connected[c.nextSlot];
    // Flipping between 0 and 1 means the slot filled now is the one from the connection before
    // last, never the one just published.
    c.nextSlot ^= 1;
    slot = Sink { state, entries, indexMask };
    c.current.store(&slot, std::memory_order_release);
}

void disconnect(Channel channel)
{
    ChannelSinks& c = sinks(channel);
    c.current.store(&c.discard, std::memory_order_release);
}

} // namespace krel::log_channel
