// ZelkFireWire: the DCL program of each stream (a ring of packet slots in groups, one callback
// per group) and the two group callbacks that hand finished groups to the packet path.
//
// Programs are built and freed on the work loop; the callbacks run in the isochronous context
// and enter only through gSAZelkFireWire / gDTTHZelkFireWire, counted in gCACZelkFireWire.

#include "SornInterfaceDevice.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/firewire/IOFireWireBus.h>
#include <IOKit/firewire/IOFireWireUnit.h>

#include <cstring>
#include <new>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"
#include "SornStreamMemory.h"

namespace {

constexpr uint32_t kFile = kPWBFileSornInterfaceStreams;
constexpr uint32_t kPage = PAGE_SIZE;
// Size of the empty packet each send slot gets, laid out after all the data slots; receive streams
// pass 0 and get none.
constexpr uint32_t kEmptyPacketBytes = 8;
constexpr uint32_t kDCLFlags = IOFWDCL::kDynamic | IOFWDCL::kUpdateBeforeCallback; // 6

// Tables of a page or more (one entry per slot) take pages of their own, given back when freed.
constexpr size_t kOwnPagesBytes = PAGE_SIZE;

// The allocator is chosen by total size: kOwnPagesBytes or more comes from StreamMemoryAllocate,
// less from IOMalloc. FreeArray repeats the same test, so it must be given the count used here.
template <class T>
T* AllocArray(uint32_t count)
{
    const size_t bytes = sizeof(T) * count;
    // Both zero-filled.
    return static_cast<T*>(bytes >= kOwnPagesBytes ? krel::sorn::StreamMemoryAllocate(bytes) : IOMalloc(bytes));
}

// Skips a null pointer and clears the caller's pointer, so a table never allocated, or already
// freed, frees nothing.
template <class T>
void FreeArray(T*& array, uint32_t count)
{
    const size_t bytes = sizeof(T) * count;
    if (array && bytes >= kOwnPagesBytes)
        krel::sorn::StreamMemoryFree(array, bytes);
    else if (array)
        IOFree(array, bytes);
    array = nullptr;
}

// Uptime: inside a bus callback, the time its interrupt was due, which does not move while the
// callback runs. Stamps take it.
uint64_t UptimeNs()
{
    uint64_t now = 0;
    clock_get_uptime(&now);
    return now;
}

// A clock that moves inside a callback too, for the durations of its steps.
uint64_t ElapsedClockNs()
{
    uint64_t now = 0;
    absolutetime_to_nanoseconds(mach_absolute_time(), &now);
    return now;
}

// Offsets of the slots from the first page: one after another, a slot that would cross a page
// boundary starting on the next page. Returns the bytes laid out.
uint64_t LayOutSlots(uint32_t slots, uint32_t slotBytes, uint32_t* offsets)
{
    uint64_t at = 0;
    for (uint32_t i = 0; i < slots; ++i) {
        // True when the slot's first and last byte fall on different pages. With 4096-byte pages
        // and 1000-byte slots, offsets run 0, 1000, 2000, 3000; the fifth slot would span
        // 4000..4999, so it starts at 4096.
        if (at / kPage != (at + slotBytes - 1) / kPage)
            at = (at / kPage + 1) * kPage;
        if (offsets)
            offsets[i] = static_cast<uint32_t>(at);
        at += slotBytes;
    }
    return at;
}

} // namespace

IOReturn ZelkFireWire::PrepareDCLBuffer(_SORN_STREAM_STRUCT* stream, uint32_t slotBytes, uint32_t extraBytes)
{
    const SornRingGeometry& geometry = m_streams.geometry;
    stream->groupCount = geometry.groups;
    stream->packetsPerGroup = geometry.packetsPerGroup;
    stream->slotCount = geometry.groups * geometry.packetsPerGroup;
    stream->slotSize = slotBytes;
    const uint32_t slots = stream->slotCount;

    stream->groups = AllocArray<ISOCH_GROUP_INFO>(stream->groupCount);
    stream->packets = AllocArray<SORN_PACKET_INFO>(slots);
    stream->leader = AllocArray<DCLNuDCLLeader>(1);
    stream->taskInfo = AllocArray<DCLTaskInfo>(1);
    stream->taskInfoAux = AllocArray<DCLTaskInfoAux>(1);
    if (!stream->groups || !stream->packets || !stream->leader || !stream->taskInfo || !stream->taskInfoAux) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 2, 0);
        return kIOReturnNoMemory;
    }

    // The first pass only measures. laidOut is the end of the last slot, and the empty packets
    // start at that offset.
    const uint64_t laidOut = LayOutSlots(slots, slotBytes, nullptr);
    // The extra kPage covers rounding firstSlot up to a page boundary, which can skip up to kPage
    // - 1 bytes of the mapping. Send streams add kEmptyPacketBytes per slot.
    const uint64_t bufferBytes = kPage + laidOut + 1 + uint64_t(extraBytes) * slots;
    // The size must fit the 32-bit stream->bufferBytes.
    if (bufferBytes > UINT32_MAX) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 3, 0);
        return kIOReturnNoMemory;
    }
    IOFireWireUnit* unit = m_devices[stream->slot].unit ? m_devices[stream->slot].unit->GetFireWireUnit() : nullptr;
    IOFireWireBus* bus = unit ? unit->getBus() : nullptr;
    // The bus's physical mask, with its page bits cleared, limits where the buffer may lie
    // physically. Without a unit or bus a 32-bit mask is used, and the pool creation below then
    // fails.
    const mach_vm_address_t mask = (bus ? bus->getFireWirePhysicalBufferMask() : 0xFFFFFFFF) & ~mach_vm_address_t(kPage - 1);
    stream->buffer = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(kernel_task, kIODirectionInOut, bufferBytes, mask);
    // Every failure return leaves what was already allocated in the stream; CleanupDCLs frees it,
    // since its tables and counts are already set.
    if (!stream->buffer || stream->buffer->prepare() != kIOReturnSuccess) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 4, bufferBytes);
        return kIOReturnNoMemory;
    }
    stream->bufferMap = stream->buffer->map();
    if (!stream->bufferMap) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 5, 0);
        return kIOReturnNoMemory;
    }
    stream->bufferBytes = static_cast<uint32_t>(bufferBytes);
    const IOVirtualAddress mapped = stream->bufferMap->getVirtualAddress();
    // Slots start on the first page boundary at or after the mapping's start.
    stream->firstSlot = reinterpret_cast<uint8_t*>((mapped + kPage - 1) & ~IOVirtualAddress(kPage - 1));
    // The whole mapping is zeroed, bytes before firstSlot included, so empty packets start all
    // zero.
    std::memset(reinterpret_cast<void*>(mapped), 0, bufferBytes);

    // Slot addresses, and the empty packets after the slots.
    uint32_t* offsets = AllocArray<uint32_t>(slots);
    if (!offsets)
        return kIOReturnNoMemory;
    LayOutSlots(slots, slotBytes, offsets);
    for (uint32_t i = 0; i < slots; ++i) {
        stream->packets[i].slot = stream->firstSlot + offsets[i];
        stream->packets[i].sytTime = kSornNoTime;
        if (extraBytes)
            stream->packets[i].emptyPacket = stream->firstSlot + laidOut + uint64_t(i) * extraBytes;
    }
    FreeArray(offsets, slots);

    for (uint32_t g = 0; g < stream->groupCount; ++g) {
        ISOCH_GROUP_INFO& group = stream->groups[g];
        group.index = g;
        // Group g views slots g*P through g*P+P-1 of the shared packet table, where P is
        // packetsPerGroup.
        group.packets = &stream->packets[g * stream->packetsPerGroup];
        group.stream = stream;
    }

    IOFWDCLPool* pool = bus ? bus->createDCLPool(0) : nullptr;
    if (!pool) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 6, 0);
        return kIOReturnNoMemory;
    }
    stream->pool = pool;

    stream->leader->pNextDCLCommand = nullptr;
    stream->leader->opcode = kDCLNuDCLLeaderOp;
    stream->leader->program = pool;
    // Version 2 auxiliary info carries the buffer's memory map; no work loop and no options are
    // set.
    stream->taskInfoAux->version = 2;
    stream->taskInfoAux->u.v2.bufferMemoryMap = stream->bufferMap;
    stream->taskInfoAux->u.v2.workloop = nullptr;
    stream->taskInfoAux->u.v2.options = 0;
    stream->taskInfo->auxInfo = stream->taskInfoAux;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::PrepareRecvDCLs(_SORN_STREAM_STRUCT* stream)
{
    // A receive slot holds the payload plus 24 bytes, and its DCL covers the whole slot.
    const uint32_t slotBytes = stream->payloadQuadlets * 4 + 24;
    if (PrepareDCLBuffer(stream, slotBytes, 0) != kIOReturnSuccess)
        return kIOReturnNoMemory;
    const uint32_t P = stream->packetsPerGroup;
    IOFWDCL* first = nullptr;
    IOFWDCL* last = nullptr;
    for (uint32_t i = 0; i < stream->slotCount; ++i) {
        IOVirtualRange range{reinterpret_cast<IOVirtualAddress>(stream->packets[i].slot), slotBytes};
        IOFWReceiveDCL* dcl = stream->pool->appendReceiveDCL(nullptr, 8, 1, &range);
        if (!dcl) {
            PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 7, i);
            return kIOReturnNoMemory;
        }
        // Only a group's last slot calls back. With P = 8, slots 7, 15, 23 call with groups 0, 1,
        // 2.
        if (i % P == P - 1) {
            dcl->setRefcon(&stream->groups[i / P]);
            dcl->setCallback(RecvGroupCallback);
        }
        if (!first)
            first = dcl;
        last = dcl;
    }
    // Closing the ring: the last DCL branches back to the first, so reception loops over the
    // slots.
    last->setBranch(first);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::PrepareSendDCLs(_SORN_STREAM_STRUCT* stream)
{
    // A send slot holds the payload plus 8 bytes.
    const uint32_t slotBytes = stream->payloadQuadlets * 4 + 8;
    if (PrepareDCLBuffer(stream, slotBytes, kEmptyPacketBytes) != kIOReturnSuccess)
        return kIOReturnNoMemory;
    const uint32_t slots = stream->slotCount;
    const uint32_t P = stream->packetsPerGroup;
    // Two DCLs per slot, stored data then empty: slot i's data DCL at 2i, its empty DCL at 2i+1.
    stream->dclList = AllocArray<IOFWDCL*>(slots * 2);
    stream->jumpsA = AllocArray<IOFWDCL*>(slots);
    stream->jumpsB = AllocArray<IOFWDCL*>(slots);
    stream->payloadAddresses = AllocArray<uint8_t*>(slots);
    if (!stream->dclList || !stream->jumpsA || !stream->jumpsB || !stream->payloadAddresses) {
        PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 2, 1);
        return kIOReturnNoMemory;
    }
    stream->pool->setCurrentTagAndSync(1, 0); // CIP packets

    for (uint32_t i = 0; i < slots; ++i) {
        SORN_PACKET_INFO& pk = stream->packets[i];
        IOVirtualRange data{reinterpret_cast<IOVirtualAddress>(pk.slot), slotBytes};
        IOVirtualRange empty{reinterpret_cast<IOVirtualAddress>(pk.emptyPacket), kEmptyPacketBytes};
        pk.dataDCL = stream->pool->appendSendDCL(nullptr, 1, &data);
        pk.emptyDCL = stream->pool->appendSendDCL(nullptr, 1, &empty);
        if (!pk.dataDCL || !pk.emptyDCL) {
            PWB_STD_MSG(kPWBCatError | kPWBCatStreaming, kFile, stream->direction, stream->index, 7, i);
            return kIOReturnNoMemory;
        }
        // Both DCLs of a slot write the same timestamp. For a group's last slot both carry the
        // callback, so the group is reported whichever of the two is sent.
        for (IOFWDCL* dcl : {pk.dataDCL, pk.emptyDCL}) {
            dcl->setTimeStampPtr(&pk.timeStamp);
            dcl->setFlags(kDCLFlags);
            if (i % P == P - 1) {
                dcl->setRefcon(&stream->groups[i / P]);
                dcl->setCallback(SendGroupCallback);
            }
        }
        stream->dclList[2 * i] = pk.dataDCL;
        stream->dclList[2 * i + 1] = pk.emptyDCL;
    }
    // Entry i of the jump lists: both DCLs of slot i - 1 (the ring's last slot for slot 0). Until
    // the priming pass chooses, both lead to slot i's data DCL.
    for (uint32_t i = 0; i < slots; ++i) {
        const SORN_PACKET_INFO& previous = stream->packets[(i + slots - 1) % slots];
        stream->jumpsA[i] = previous.dataDCL;
        stream->jumpsB[i] = previous.emptyDCL;
        // Until the fill pass changes them, the ring sends data for every slot.
        previous.dataDCL->setBranch(stream->packets[i].dataDCL);
        previous.emptyDCL->setBranch(stream->packets[i].dataDCL);
    }
    for (uint32_t g = 0; g < stream->groupCount; ++g) {
        ISOCH_GROUP_INFO& group = stream->groups[g];
        // Group g's jump entries are the DCLs of slots g*P-1 through g*P+P-2. These are what
        // RunGroupCallback passes to the port after filling the group.
        group.dcls = &stream->dclList[2 * g * P];
        group.jumpsA = &stream->jumpsA[g * P];
        group.jumpsB = &stream->jumpsB[g * P];
    }
    return kIOReturnSuccess;
}

void ZelkFireWire::CleanupDCLs(_SORN_STREAM_STRUCT* stream)
{
    // Each count must match its allocation, because FreeArray picks IOFree or StreamMemoryFree by
    // size. slotCount and groupCount must not change between prepare and cleanup.
    const uint32_t slots = stream->slotCount;
    FreeArray(stream->groups, stream->groupCount);
    FreeArray(stream->packets, slots);
    FreeArray(stream->dclList, slots * 2);
    FreeArray(stream->jumpsA, slots);
    FreeArray(stream->jumpsB, slots);
    FreeArray(stream->payloadAddresses, slots);
    FreeArray(stream->leader, 1);
    FreeArray(stream->taskInfo, 1);
    FreeArray(stream->taskInfoAux, 1);
    // The map is released before the descriptor's prepare is balanced by complete. Pointers are
    // cleared, so a repeated call frees nothing.
    if (stream->bufferMap) {
        stream->bufferMap->release();
        stream->bufferMap = nullptr;
    }
    if (stream->buffer) {
        stream->buffer->complete();
        stream->buffer->release();
        stream->buffer = nullptr;
    }
    if (stream->pool) {
        stream->pool->release();
        stream->pool = nullptr;
    }
    stream->firstSlot = nullptr;
    stream->bufferBytes = 0;
}

// ---------------------------------------------------------------------------------------------
// Group callbacks (isochronous context)

void ZelkFireWire::RecvGroupCallback(void* refcon)
{
    // The count spans both the flag check and the call, so while it is nonzero a callback may be
    // inside RunGroupCallback.
    gCACZelkFireWire.fetch_add(1);
    // Groups are handed on only while gSAZelkFireWire is 1 and gDTTHZelkFireWire is 0. Otherwise
    // the callback returns, and nextExpectedGroup is left unchanged.
    if (gSAZelkFireWire.load() == 1 && gDTTHZelkFireWire.load() == 0) {
        auto* group = static_cast<ISOCH_GROUP_INFO*>(refcon);
        group->stream->driver->RunGroupCallback(group, false);
    }
    gCACZelkFireWire.fetch_sub(1);
}

void ZelkFireWire::SendGroupCallback(void* refcon)
{
    // Counted the same way as RecvGroupCallback, so one counter covers both directions.
    gCACZelkFireWire.fetch_add(1);
    if (gSAZelkFireWire.load() == 1 && gDTTHZelkFireWire.load() == 0) {
        auto* group = static_cast<ISOCH_GROUP_INFO*>(refcon);
        group->stream->driver->RunGroupCallback(group, true);
    }
    gCACZelkFireWire.fetch_sub(1);
}

void ZelkFireWire::RunGroupCallback(ISOCH_GROUP_INFO* caller, bool sending)
{
    // Read once and shared by every group handled in this call, for group times and for the
    // interval statistics.
    const uint64_t entry = UptimeNs();
    _SORN_STREAM_STRUCT* s = caller->stream;
    const uint32_t G = s->groupCount;
    const uint32_t expected = s->nextExpectedGroup % G;
    // The distance from the expected group to the caller, going forward round the ring. With G =
    // 4, expected 1 and caller 3, ahead is 2.
    const uint32_t ahead = (caller->index + G - expected) % G;
    const uint32_t category = (sending ? kPWBCatStreamTx : kPWBCatStreamRx) | (s->index & 0xF);
    constexpr uint64_t kCycleNs = 125000;

    // A callback behind the expected group was already processed when a later one arrived: it
    // is counted and ignored. One ahead of it means callbacks were lost or are late: the groups
    // in between are processed now, so that no group goes unread or unfilled and the next
    // expected group follows the caller.
    if (ahead > G / 2) {
        // Only distances over G/2 count as behind. With G = 4, expected 2 and caller 1, ahead is
        // 3, so the call returns without touching nextExpectedGroup.
        ++m_errorCounters[kSornCallbackGaps];
        PWB_RLT_MSG(kPWBCatError | category, kFile, caller->index, expected, 0, 0);
        return;
    }
    // Each skipped group counts as one gap.
    if (ahead) {
        m_errorCounters[kSornCallbackGaps] += ahead;
        PWB_RLT_MSG(kPWBCatError | category, kFile, caller->index, expected, ahead, 1);
    }

    // Processes groups in ring order from the expected one up to and including the caller.
    for (uint32_t k = 0; k <= ahead; ++k) {
        ISOCH_GROUP_INFO* group = &s->groups[(expected + k) % G];
        // A caught-up group ended (ahead - k) groups before the caller: its packets get their own
        // times, so that stamps (MIDI input among them) keep the order the packets arrived in.
        const uint64_t earlier = uint64_t(ahead - k) * s->packetsPerGroup * kCycleNs;
        // With ahead 2 and 8 packets per group, the first group is stamped 2 * 8 * 125000 =
        // 2,000,000 ns before entry. Results that would go negative clamp to 0.
        group->time = entry > earlier ? entry - earlier : 0;
        if (!sending) {
            m_streams.ReadFirewireBuffers(group);
            continue;
        }
        const uint64_t filling = ElapsedClockNs();
        // Filling comes before the jump notifications, so the branches the fill pass sets reach
        // the running program.
        m_streams.FillFirewireBuffers(group);
        const uint64_t filled = ElapsedClockNs();
        // Both jump lists of the group, packetsPerGroup entries each, are pushed to the port,
        // since either of a slot's two DCLs may be the one taken.
        s->localPort->notify(kFWNuDCLModifyJumpNotification, reinterpret_cast<DCLCommand**>(group->jumpsA),
                             s->packetsPerGroup);
        s->localPort->notify(kFWNuDCLModifyJumpNotification, reinterpret_cast<DCLCommand**>(group->jumpsB),
                             s->packetsPerGroup);
        const uint64_t notified = ElapsedClockNs();

        SornSendCallbackStats& st = m_streams.sendStats[s->index % kSornMaxStreams];
        // The first record has an interval of 0. Groups caught up after the first in one call also
        // record 0, because entry does not change within the call.
        const uint64_t interval = st.lastTime ? entry - st.lastTime : 0;
        const uint64_t proc = filled - filling;
        const uint64_t notify = notified - filled;
        // The first record always sets the minimum. The average divides by count + 1 because count
        // is raised only after all three records.
        auto record = [&](uint64_t v, uint64_t& mn, uint64_t& mx, uint64_t& total, uint64_t& avg) {
            if (st.count == 0 || v < mn)
                mn = v;
            if (v > mx)
                mx = v;
            total += v;
            avg = total / (st.count + 1);
        };
        record(interval, st.minInterval, st.maxInterval, st.totalInterval, st.avgInterval);
        record(proc, st.minProc, st.maxProc, st.totalProc, st.avgProc);
        record(notify, st.minNotify, st.maxNotify, st.totalNotify, st.avgNotify);
        ++st.count;
        st.lastTime = entry;
        // Every 1000 records, the min, average and max of each of the three durations are traced;
        // the totals keep accumulating.
        if (++st.displayCount == 1000) {
            st.displayCount = 0;
            const uint32_t trace = kPWBCatTrace | kPWBCatStreamTx | (s->index & 0xF);
            PWB_RLT_MSG(trace, kFile, st.minInterval, st.avgInterval, st.maxInterval, 0);
            PWB_RLT_MSG(trace, kFile, st.minProc, st.avgProc, st.maxProc, 1);
            PWB_RLT_MSG(trace, kFile, st.minNotify, st.avgNotify, st.maxNotify, 2);
        }
    }
    // Expected next is the group after the caller, whether it arrived on time or late.
    s->nextExpectedGroup = (caller->index + 1) % G;
}
