#include <IOKit/firewire/IOFWIsochPort.h>

#include <firewire/Bus.h>
#include <firewire/CycleTime.h>
#include <firewire/IsochCounts.h>

#include <algorithm>
#include <cstring>

OSDefineMetaClassAndAbstractStructors(IOFWIsochPort, OSObject)
OSDefineMetaClassAndStructors(IOFWLocalIsochPort, IOFWIsochPort)

using fw::detail::count_isoch_object;
using fw::detail::IsochObject;

namespace {

// One DCL runs per cycle, so a batch of cycles (at most the real-time thread's catch-up) queues
// at most this many callbacks per port.
constexpr size_t kCallbackCapacity = 1024;

// A counter with one writer: no read-modify-write instruction needed.
void bump(std::atomic<UInt64>& counter, UInt64 by = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Writes `length` bytes from `source` across `ranges`, starting at byte `offset` of the ranges;
// whatever does not fit is cut off. Returns the offset after the bytes written.
IOByteCount scatter(const std::vector<IOVirtualRange>& ranges, IOByteCount offset, const void* source,
                    IOByteCount length)
{
    const auto* bytes = static_cast<const UInt8*>(source);
    IOByteCount rangeStart = 0;
    for (const IOVirtualRange& range : ranges) {
        if (length == 0)
            break;
        const IOByteCount rangeEnd = rangeStart + range.length;
        if (offset < rangeEnd) {
            const IOByteCount into = offset - rangeStart;
            const IOByteCount count = std::min(length, range.length - into);
            std::memcpy(reinterpret_cast<UInt8*>(range.address) + into, bytes, count);
            bytes += count;
            length -= count;
            offset += count;
        }
        rangeStart = rangeEnd;
    }
    return offset;
}

} // namespace

IOFWLocalIsochPort* IOFWLocalIsochPort::withProgram(std::shared_ptr<fw::Bus> bus, bool talking, IOFWDCLPool* pool,
                                                    const DCLTaskInfo* info)
{
    if (!bus || !pool || pool->getDCLCount() == 0)
        return nullptr;
    IOByteCount largestSend = 0;
    for (UInt32 i = 0; i < pool->getDCLCount(); ++i) {
        IOFWDCL* dcl = pool->getDCL(i);
        IOFWDCL* branch = dcl->getBranch();
        if (dcl->isSend() != talking || (branch && branch->pool() != pool))
            return nullptr;
        largestSend = std::max(largestSend, dcl->rangeBytes());
    }
    IOFWLocalIsochPort* port = OSTypeAlloc(IOFWLocalIsochPort);
    if (!port->init()) {
        port->release();
        return nullptr;
    }
    port->m_bus = std::move(bus);
    port->m_talking = talking;
    pool->retain();
    port->m_pool = pool;
    if (info && info->auxInfo && info->auxInfo->version >= 1)
        port->m_bufferMap = info->auxInfo->u.v1.bufferMemoryMap;
    if (talking)
        port->m_packet.resize(largestSend);   // used by DCLs with more than one range
    port->m_callbacks.reserve(kCallbackCapacity);
    // The program as it stands now is what the controller would compile.
    for (UInt32 i = 0; i < pool->getDCLCount(); ++i)
        pool->getDCL(i)->latchBranch();
    count_isoch_object(IsochObject::local_port, +1);
    return port;
}

void IOFWLocalIsochPort::free()
{
    if (m_pool) {
        stop();
        OSSafeReleaseNULL(m_pool);
        count_isoch_object(IsochObject::local_port, -1);
    }
    m_bus.reset();
    IOFWIsochPort::free();
}

IOReturn IOFWLocalIsochPort::getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported)
{
    maxSpeed = kFWSpeed400MBit;
    chanSupported = ~UInt64(0);
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::allocatePort(IOFWSpeed speed, UInt32 chan)
{
    if (chan >= fw::kIsochChannelCount)
        return kIOReturnBadArgument;
    if (m_running.load())
        return kIOReturnBusy;
    m_speed = speed;
    m_channel = chan;
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::releasePort()
{
    stop();
    m_channel = 0xFFFFFFFF;
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::start()
{
    if (m_running.load())
        return kIOReturnSuccess;
    if (m_channel >= fw::kIsochChannelCount)
        return kIOReturnNotReady;
    if (!m_bus || m_bus->is_closed())
        return kIOReturnOffline;
    // Not yet in the cycles: the program state is ours to set.
    m_current = m_pool->getDCL(0);
    m_callbacks.clear();
    m_counters.ended.store(false);
    m_running.store(true);
    m_bus->isoch().start_context(this);
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::stop()
{
    if (!m_running.exchange(false))
        return kIOReturnSuccess;
    // Returns once no cycle runs the program and no callback of it is about to start.
    m_bus->isoch().stop_context(this);
    return kIOReturnSuccess;
}

IOReturn IOFWLocalIsochPort::notify(IOFWDCLNotificationType notificationType, DCLCommand** dclCommandList,
                                    UInt32 numDCLCommands)
{
    if (numDCLCommands > 0 && !dclCommandList)
        return kIOReturnBadArgument;
    if (notificationType != kFWNuDCLModifyJumpNotification && notificationType != kFWNuDCLModifyNotification
        && notificationType != kFWNuDCLUpdateNotification)
        return kIOReturnUnsupported;
    // All checked before any takes effect, so that a bad list changes nothing.
    for (UInt32 i = 0; i < numDCLCommands; ++i) {
        auto* dcl = reinterpret_cast<IOFWDCL*>(dclCommandList[i]);
        if (!dcl || dcl->pool() != m_pool)
            return kIOReturnBadArgument;
        IOFWDCL* branch = dcl->getBranch();
        if (notificationType == kFWNuDCLModifyJumpNotification && branch && branch->pool() != m_pool)
            return kIOReturnBadArgument;
    }
    bump(m_notifyCalls);
    if (notificationType != kFWNuDCLModifyJumpNotification)
        return kIOReturnSuccess;
    for (UInt32 i = 0; i < numDCLCommands; ++i)
        reinterpret_cast<IOFWDCL*>(dclCommandList[i])->latchBranch();
    m_dclsNotified.fetch_add(numDCLCommands, std::memory_order_relaxed);
    return kIOReturnSuccess;
}

IOFWLocalIsochPort::Stats IOFWLocalIsochPort::stats() const
{
    Stats stats;
    stats.dclsRun = m_counters.dclsRun.load();
    stats.packetsSent = m_counters.packetsSent.load();
    stats.packetsReceived = m_counters.packetsReceived.load();
    stats.callbacksQueued = m_counters.callbacksQueued.load();
    stats.callbacksRun = m_counters.callbacksRun.load();
    stats.notifyCalls = m_notifyCalls.load();
    stats.dclsNotified = m_dclsNotified.load();
    stats.unannouncedBranches = m_counters.unannouncedBranches.load();
    stats.ended = m_counters.ended.load();
    return stats;
}

// --- The program on the isochronous context ---

IOFWDCL* IOFWLocalIsochPort::nextOf(IOFWDCL* dcl)
{
    IOFWDCL* latched = dcl->latchedBranch();
    if (latched != dcl->getBranch())
        bump(m_counters.unannouncedBranches);
    if (latched)
        return latched;
    IOFWDCL* next = m_pool->getDCL(dcl->poolIndex() + 1);
    if (!next)
        m_counters.ended.store(true, std::memory_order_relaxed);
    return next;
}

void IOFWLocalIsochPort::ran(IOFWDCL* dcl, const fw::CycleInfo& cycle)
{
    dcl->recordRun(cycle.timer);
    bump(m_counters.dclsRun);
    if (dcl->getCallback() && m_callbacks.size() < m_callbacks.capacity()) {
        m_callbacks.push_back(dcl);
        bump(m_counters.callbacksQueued);
    }
    m_current = nextOf(dcl);
    // The next DCL runs in this port's next cycle: a program's DCLs come round only once a lap
    // and are cold by then, so both of its lines are fetched ahead of time.
    if (IOFWDCL* next = m_current) {
        __builtin_prefetch(next);
        __builtin_prefetch(reinterpret_cast<const char*>(next) + 64);
    }
}

bool IOFWLocalIsochPort::transmit(const fw::CycleInfo& cycle, fw::IsochPacket& packet)
{
    IOFWDCL* dcl = m_current;
    if (!dcl)
        return false;
    const std::vector<IOVirtualRange>& ranges = dcl->ranges();
    const UInt8* out = nullptr;
    IOByteCount length = 0;
    if (ranges.size() == 1) {
        // One range: the packet goes out straight from the program's buffer, as DMA would.
        out = reinterpret_cast<const UInt8*>(ranges.front().address);
        length = ranges.front().length;
    } else {
        for (const IOVirtualRange& range : ranges) {
            std::memcpy(m_packet.data() + length, reinterpret_cast<const void*>(range.address), range.length);
            length += range.length;
        }
        out = m_packet.data();
    }
    packet.tag = dcl->tag();
    packet.sy = dcl->sync();
    packet.speed = UInt8(m_speed);
    packet.payload = out;
    packet.length = UInt32(length);
    bump(m_counters.packetsSent);
    ran(dcl, cycle);
    return true;
}

void IOFWLocalIsochPort::receive(const fw::CycleInfo& cycle, const fw::IsochPacket& packet)
{
    IOFWDCL* dcl = m_current;
    if (!dcl)
        return;   // the program has ended: the packet is lost, as on a controller
    const UInt32 stamp = fw::cycle_stamp_of(cycle.count);
    const UInt32 header = (packet.length << 16) | (UInt32(packet.tag & 0x3) << 14)
        | (UInt32(packet.channel & 0x3F) << 8) | (UInt32(fw::kIsochTCode) << 4) | (packet.sy & 0xF);
    const std::vector<IOVirtualRange>& ranges = dcl->ranges();
    if (ranges.size() == 1) {
        // One range, as programs usually have: stamp, header and packet straight in, cut off at
        // its end.
        auto* out = reinterpret_cast<UInt8*>(ranges.front().address);
        IOByteCount room = ranges.front().length;
        auto put = [&](const void* source, IOByteCount length) {
            length = std::min(length, room);
            std::memcpy(out, source, length);
            out += length;
            room -= length;
        };
        if (dcl->headerBytes() == 8)
            put(&stamp, sizeof stamp);
        if (dcl->headerBytes() >= 4)
            put(&header, sizeof header);
        put(packet.payload, packet.length);
    } else {
        IOByteCount offset = 0;
        if (dcl->headerBytes() == 8)
            offset = scatter(ranges, offset, &stamp, sizeof stamp);
        if (dcl->headerBytes() >= 4)
            offset = scatter(ranges, offset, &header, sizeof header);
        scatter(ranges, offset, packet.payload, packet.length);
    }
    bump(m_counters.packetsReceived);
    ran(dcl, cycle);
}

uint32_t IOFWLocalIsochPort::run_callbacks(uint32_t& lose)
{
    uint32_t run = 0;
    for (IOFWDCL* dcl : m_callbacks) {
        if (!m_running.load(std::memory_order_relaxed))
            break;   // stopped from a callback: nothing more of this port starts
        if (lose > 0) {
            --lose;
            continue;
        }
        if ((dcl->getFlags() & IOFWDCL::kUpdateBeforeCallback) != 0)
            dcl->update();
        dcl->getCallback()(dcl->getRefcon());
        ++run;
    }
    m_callbacks.clear();
    bump(m_counters.callbacksRun, run);
    return run;
}
