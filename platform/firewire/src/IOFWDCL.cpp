/*
 * Defines isochronous DCL objects and the pool that creates them. The pool builds each send or
 * receive DCL with the pool's current tag and sync, its position in the pool as its index, and its
 * own copy of the buffer ranges. The pool keeps the reference from allocation and releases every
 * DCL when it is freed. Creation and free adjust count_isoch_object in pairs. update() copies the
 * recorded run time into the DCL's timestamp location.
 */
#include <IOKit/firewire/IOFWDCL.h>
#include <IOKit/firewire/IOFWDCLPool.h>

#include <firewire/IsochCounts.h>

#include <libkern/c++/OSSet.h>

OSDefineMetaClassAndAbstractStructors(IOFWDCL, OSObject)
OSDefineMetaClassAndStructors(IOFWSendDCL, IOFWDCL)
OSDefineMetaClassAndStructors(IOFWReceiveDCL, IOFWDCL)
OSDefineMetaClassAndStructors(IOFWDCLPool, OSObject)

using fw::detail::count_isoch_object;
using fw::detail::IsochObject;

// --- IOFWDCL ---

bool IOFWDCL::initDCL(IOFWDCLPool* pool, UInt32 poolIndex, bool send, UInt8 tag, UInt8 sync, UInt8 headerBytes)
{
    // Returns before any field is set or counted, so a failed init leaves the DCL count unchanged.
    if (!OSObject::init())
        return false;
    m_pool = pool;
    m_poolIndex = poolIndex;
    m_send = send;
    m_tag = tag;
    m_sync = sync;
    m_headerBytes = headerBytes;
    count_isoch_object(IsochObject::dcl, +1);
    return true;
}

void IOFWDCL::free()
{
    // m_pool is set only by a successful initDCL, so the decrement here pairs with the increment
    // there.
    if (m_pool) {
        m_pool = nullptr;
        count_isoch_object(IsochObject::dcl, -1);
    }
    OSObject::free();
}

IOReturn IOFWDCL::setRanges(UInt32 count, const IOVirtualRange ranges[])
{
    // A null array is accepted only with a count of zero, which empties the ranges.
    if (count > 0 && !ranges)
        return kIOReturnBadArgument;
    m_ranges.assign(ranges, ranges + count);
    // Recomputed from scratch, so it always equals the sum of lengths: ranges of 100 and 28 bytes
    // give 128.
    m_rangeBytes = 0;
    for (const IOVirtualRange& range : m_ranges)
        m_rangeBytes += range.length;
    return kIOReturnSuccess;
}

// Copies at most maxCount ranges and returns how many it wrote: with 3 stored ranges and maxCount
// 2 it returns 2.
UInt32 IOFWDCL::getRanges(UInt32 maxCount, IOVirtualRange ranges[]) const
{
    UInt32 count = 0;
    for (; count < maxCount && count < m_ranges.size(); ++count)
        ranges[count] = m_ranges[count];
    return count;
}

void IOFWDCL::update()
{
    const UInt64 lastRun = m_lastRun.load(std::memory_order_relaxed);
    // Nothing is written until the ran bit is set. The low 32 bits of the recorded value become
    // the timestamp.
    if ((lastRun & kRanBit) != 0 && m_timeStamp)
        *m_timeStamp = UInt32(lastRun);
}

// --- IOFWDCLPool ---

IOFWDCLPool* IOFWDCLPool::withCapacity(UInt32 capacity)
{
    IOFWDCLPool* pool = OSTypeAlloc(IOFWDCLPool);
    if (!pool->init()) {
        pool->release();
        return nullptr;
    }
    // Only preallocates storage; append can grow the pool past this capacity.
    pool->m_dcls.reserve(capacity);
    count_isoch_object(IsochObject::pool, +1);
    return pool;
}

void IOFWDCLPool::free()
{
    for (IOFWDCL* dcl : m_dcls)
        dcl->release();
    m_dcls.clear();
    count_isoch_object(IsochObject::pool, -1);
    OSObject::free();
}

void IOFWDCLPool::setCurrentTagAndSync(UInt8 tag, UInt8 sync)
{
    // Tag is kept to 2 bits and sync to 4 bits, so tag 5 becomes 1. Only DCLs appended afterwards
    // take these values, because initDCL copies them.
    m_tag = tag & 0x3;
    m_sync = sync & 0xF;
}

IOFWSendDCL* IOFWDCLPool::appendSendDCL(OSSet* updateSet, UInt32 rangesCount, IOVirtualRange ranges[])
{
    IOFWSendDCL* dcl = OSTypeAlloc(IOFWSendDCL);
    // On failure append has already released the new DCL, so nothing leaks.
    return append(dcl, true, updateSet, 0, rangesCount, ranges) ? dcl : nullptr;
}

IOFWReceiveDCL* IOFWDCLPool::appendReceiveDCL(OSSet* updateSet, UInt8 headerBytes, UInt32 rangesCount,
                                              IOVirtualRange ranges[])
{
    IOFWReceiveDCL* dcl = OSTypeAlloc(IOFWReceiveDCL);
    return append(dcl, false, updateSet, headerBytes, rangesCount, ranges) ? dcl : nullptr;
}

bool IOFWDCLPool::append(IOFWDCL* dcl, bool send, OSSet* updateSet, UInt8 headerBytes, UInt32 rangesCount,
                         IOVirtualRange ranges[])
{
    // Needs at least one range, a non-null array, and 0, 4 or 8 header bytes. The index is the
    // current size, so it matches the DCL's slot in m_dcls.
    const bool valid = rangesCount > 0 && ranges && (headerBytes == 0 || headerBytes == 4 || headerBytes == 8);
    if (!valid || !dcl->initDCL(this, UInt32(m_dcls.size()), send, m_tag, m_sync, headerBytes)
        || dcl->setRanges(rangesCount, ranges) != kIOReturnSuccess) {
        dcl->release();
        return false;
    }
    // The allocation reference moves into the pool without another retain. The pointer returned to
    // the caller stays valid only while the pool holds it.
    m_dcls.push_back(dcl);
    // updateSet is optional.
    if (updateSet)
        updateSet->setObject(dcl);
    return true;
}
