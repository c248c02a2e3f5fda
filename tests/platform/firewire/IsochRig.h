#pragma once
// Isochronous streams for tests, set up and torn down the way a driver does it: a buffer of
// slots, a DCL pool, a local port, a channel with a remote port, then allocate and start; and
// everything given back in reverse. Runs on a stepped bus (callbacks on the test thread).

#include "FakeNode.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/firewire/IOFWIsochChannel.h>
#include <IOKit/firewire/IOFireWireController.h>

#include <firewire/IsochCounts.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace fwtest {

// The device's end of a channel: tells the "device" its channel through `on_allocate` (called
// on the thread that allocates, as a driver's remote port writes registers there).
class StubRemotePort : public IOFWIsochPort {
    OSDeclareDefaultStructors(StubRemotePort);

public:
    IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) override;
    IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) override;
    IOReturn releasePort() override;
    IOReturn start() override { return kIOReturnSuccess; }
    IOReturn stop() override { return kIOReturnSuccess; }

    std::function<void(UInt32 channel)> on_allocate;   // all ones on release
    IOReturn allocate_result = kIOReturnSuccess;
    UInt32 channel = 0xFFFFFFFF;
    int allocations = 0;
    int releases = 0;
};

class Stream {
public:
    enum class Direction { send, receive };
    // Send streams: fills slot `slot` (at `bytes`, room for the slot size) and returns the packet
    // length; called for every slot at set-up and for a group's slots after its callback.
    using Filler = std::function<uint32_t(uint32_t slot, uint8_t* bytes)>;
    // Receive streams: one received slot (header quadlets first).
    using Sink = std::function<void(uint32_t slot, const uint8_t* bytes)>;

    Stream(IOFireWireController* bus, Direction direction, uint32_t slots, uint32_t slot_bytes, uint32_t group);
    ~Stream();   // teardown()

    // Everything up to an allocated channel; on failure, what was made is undone and the step's
    // result is returned.
    IOReturn build(StubRemotePort* remote, UInt32 packet_size);
    IOReturn start() { return m_channel->start(); }
    // Stop, release, free (any stage).
    void teardown();

    Filler filler;
    Sink sink;
    std::vector<uint32_t> groups_seen;   // group numbers in callback order
    IOFWLocalIsochPort* port() const { return m_port; }
    IOFWIsochChannel* channel() const { return m_channel; }
    uint8_t* slot(uint32_t index) const { return m_bytes + size_t(index) * m_slot_bytes; }

private:
    struct Group {
        Stream* stream;
        uint32_t index;
    };
    static void group_callback(void* refcon);
    void refill(uint32_t slot);

    IOFireWireController* m_bus;
    Direction m_direction;
    uint32_t m_slots;
    uint32_t m_slot_bytes;
    uint32_t m_group;
    std::vector<Group> m_groups;
    std::vector<IOFWDCL*> m_dcls;
    IOBufferMemoryDescriptor* m_buffer = nullptr;
    IOMemoryMap* m_map = nullptr;
    uint8_t* m_bytes = nullptr;
    IOFWDCLPool* m_pool = nullptr;
    IOFWLocalIsochPort* m_port = nullptr;
    IOFWIsochChannel* m_channel = nullptr;
    StubRemotePort* m_remote = nullptr;
    DCLNuDCLLeader m_leader{};
    DCLTaskInfoAux m_aux{};
    DCLTaskInfo m_info{};
};

} // namespace fwtest
