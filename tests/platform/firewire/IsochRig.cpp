/*
 * Builds isochronous send and receive streams over a ring of NuDCL slots for tests, with
 * `StubRemotePort` standing in for the far end of the channel. The stub records allocations and
 * releases and reports each channel change through `on_allocate`. `Stream::build` sets up, in
 * order, the buffer, the DCL pool, a port and a channel linking the local port to the stub as
 * talker or listener. It marks every `m_group`-th DCL with a callback. `group_callback` then
 * refills that group's send slots or hands received slots to `sink`. `teardown` undoes everything
 * and runs both on a failed build and from the destructor.
 */
#include "IsochRig.h"

namespace fwtest {

OSDefineMetaClassAndStructors(StubRemotePort, IOFWIsochPort)

IOReturn StubRemotePort::getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported)
{
    maxSpeed = kFWSpeed400MBit;
    // All 64 channel bits are set, so any channel number is accepted.
    chanSupported = ~UInt64(0);
    return kIOReturnSuccess;
}

IOReturn StubRemotePort::allocatePort(IOFWSpeed, UInt32 chan)
{
    // Tests set `allocate_result` to force a failure; on failure, neither the counters nor
    // `channel` change.
    if (allocate_result != kIOReturnSuccess)
        return allocate_result;
    ++allocations;
    channel = chan;
    if (on_allocate)
        on_allocate(chan);
    return kIOReturnSuccess;
}

IOReturn StubRemotePort::releasePort()
{
    ++releases;
    // 0xFFFFFFFF marks "no channel", and `on_allocate` gets the same value so an observer sees the
    // release.
    channel = 0xFFFFFFFF;
    if (on_allocate)
        on_allocate(0xFFFFFFFF);
    return kIOReturnSuccess;
}

Stream::Stream(IOFireWireController* bus, Direction direction, uint32_t slots, uint32_t slot_bytes, uint32_t group)
    : m_bus(bus)
    , m_direction(direction)
    , m_slots(slots)
    , m_slot_bytes(slot_bytes)
    , m_group(group)
{
}

Stream::~Stream()
{
    // Every step in `teardown` checks or nulls its pointer, so running it after a failed build or
    // a second time does nothing more.
    teardown();
}

IOReturn Stream::build(StubRemotePort* remote, UInt32 packet_size)
{
    const bool send = m_direction == Direction::send;
    // The size is slots × slot bytes, for example 64 × 512 = 32768. Clearing the low 12 bits of
    // the mask keeps the physical address 4096-byte aligned.
    m_buffer = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIODirectionInOut,
                                                                size_t(m_slots) * m_slot_bytes,
                                                                m_bus->getFireWirePhysicalBufferMask() & ~0xFFFull);
    if (!m_buffer)
        return kIOReturnNoMemory;
    m_buffer->prepare();
    m_map = m_buffer->map();
    m_bytes = reinterpret_cast<uint8_t*>(m_map->getVirtualAddress());

    m_pool = m_bus->createDCLPool(m_slots);
    if (!m_pool) {
        teardown();
        return kIOReturnNoMemory;
    }
    if (send)
        m_pool->setCurrentTagAndSync(1, 0);
    // Each `Group` gets a callback on its last DCL; with 8 slots and a group of 4, DCLs 3 and 7
    // carry groups 0 and 1. The refcons point into `m_groups`, so this vector must not be resized
    // after the loop.
    m_groups.resize(m_slots / m_group);
    for (uint32_t i = 0; i < m_slots; ++i) {
        IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(slot(i)), m_slot_bytes};
        IOFWDCL* dcl = send ? static_cast<IOFWDCL*>(m_pool->appendSendDCL(nullptr, 1, &range))
                            : static_cast<IOFWDCL*>(m_pool->appendReceiveDCL(nullptr, 8, 1, &range));
        m_dcls.push_back(dcl);
        if ((i + 1) % m_group == 0) {
            m_groups[i / m_group] = Group{this, i / m_group};
            dcl->setCallback(&Stream::group_callback);
            dcl->setRefcon(&m_groups[i / m_group]);
            dcl->setFlags(IOFWDCL::kDynamic | IOFWDCL::kUpdateBeforeCallback);
        }
    }
    // Branching the last DCL back to the first makes the program run round the ring until the
    // channel is stopped.
    m_dcls.back()->setBranch(m_dcls.front());
    // Send slots are filled once here so the first pass round the ring already has data.
    if (send)
        for (uint32_t i = 0; i < m_slots; ++i)
            refill(i);

    m_leader.pNextDCLCommand = nullptr;
    m_leader.opcode = kDCLNuDCLLeaderOp;
    m_leader.program = m_pool;
    m_aux.version = 2;
    // The version 2 aux info hands the buffer's memory map to the port along with the leader that
    // points at the pool.
    m_aux.u.v2.bufferMemoryMap = m_map;
    m_info = DCLTaskInfo{0, 0, 0, 0, 0, 0, &m_aux};
    m_port = m_bus->createLocalIsochPort(send, reinterpret_cast<DCLCommand*>(&m_leader), &m_info);
    if (!m_port) {
        teardown();
        return kIOReturnNoMemory;
    }
    m_channel = m_bus->createIsochChannel(true, packet_size, kFWSpeed400MBit);
    if (!m_channel) {
        teardown();
        return kIOReturnNoMemory;
    }
    // It is retained because `teardown` releases `m_remote` like the objects this stream created.
    remote->retain();
    m_remote = remote;
    if (send) {
        m_channel->setTalker(m_port);
        m_channel->addListener(m_remote);
    } else {
        m_channel->setTalker(m_remote);
        m_channel->addListener(m_port);
    }
    if (IOReturn result = m_channel->allocateChannel(); result != kIOReturnSuccess) {
        teardown();
        return result;
    }
    return kIOReturnSuccess;
}

void Stream::teardown()
{
    if (m_channel) {
        // The channel is stopped and released before its references are dropped, so nothing runs
        // on the buffer while it is being freed.
        m_channel->stop();
        m_channel->releaseChannel();
    }
    OSSafeReleaseNULL(m_channel);
    OSSafeReleaseNULL(m_remote);
    OSSafeReleaseNULL(m_port);
    OSSafeReleaseNULL(m_pool);
    m_dcls.clear();
    OSSafeReleaseNULL(m_map);
    if (m_buffer)
        m_buffer->complete();
    OSSafeReleaseNULL(m_buffer);
    m_bytes = nullptr;
}

void Stream::refill(uint32_t slot_index)
{
    // `filler` returns how many bytes it wrote into the slot; with no filler, the whole slot is
    // sent.
    const uint32_t length = filler ? filler(slot_index, slot(slot_index)) : m_slot_bytes;
    IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(slot(slot_index)), length};
    m_dcls[slot_index]->setRanges(1, &range);
}

void Stream::group_callback(void* refcon)
{
    auto* group = static_cast<Group*>(refcon);
    Stream& stream = *group->stream;
    stream.groups_seen.push_back(group->index);
    // Group index 1 with a group of 4 covers slots 4 through 7.
    const uint32_t first = group->index * stream.m_group;
    for (uint32_t slot = first; slot < first + stream.m_group; ++slot) {
        if (stream.m_direction == Direction::send)
            stream.refill(slot);
        else if (stream.sink)
            stream.sink(slot, stream.slot(slot));
    }
    if (stream.m_direction == Direction::send) {
        std::vector<DCLCommand*> changed;
        for (uint32_t slot = first; slot < first + stream.m_group; ++slot)
            changed.push_back(reinterpret_cast<DCLCommand*>(stream.m_dcls[slot]));
        // The changed send DCLs are reported to the port so their new ranges take effect. The
        // receive path changes no DCL and skips this.
        stream.m_port->notify(kFWNuDCLModifyNotification, changed.data(), uint32_t(changed.size()));
    }
}

} // namespace fwtest
