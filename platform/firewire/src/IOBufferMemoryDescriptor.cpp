/*
 * Provides buffer memory descriptors and maps in user space. Buffers are zeroed, heap allocations
 * aligned as the physical mask asks. Each live buffer and map is counted through
 * count_isoch_object. A map retains its buffer and releases it in free, so the buffer's bytes
 * outlive every map of them.
 */
#include <IOKit/IOBufferMemoryDescriptor.h>

#include <firewire/IsochCounts.h>

#include <cstdlib>
#include <cstring>

OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, OSObject)
OSDefineMetaClassAndStructors(IOMemoryMap, OSObject)

task_t kernel_task = reinterpret_cast<task_t>(static_cast<uintptr_t>(1));

namespace {
constexpr mach_vm_size_t kPage = PAGE_SIZE;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithPhysicalMask(task_t inTask, IOOptionBits options,
                                                                           mach_vm_size_t capacity,
                                                                           mach_vm_address_t physicalMask)
{
    // Fails for any task other than kernel_task, for a zero capacity or mask, or whenever
    // take_buffer_failure returns true.
    if (inTask != kernel_task || capacity == 0 || physicalMask == 0 || fw::detail::take_buffer_failure())
        return nullptr;
    // The mask's low zero bits give the alignment; a page at least.
    mach_vm_size_t alignment = mach_vm_size_t(1) << __builtin_ctzll(physicalMask);
    if (alignment < kPage)
        alignment = kPage;
    // aligned_alloc needs the size to be a multiple of the alignment. A capacity of 5000 at 4096
    // allocates 8192, while m_length keeps 5000.
    const mach_vm_size_t allocated = (capacity + alignment - 1) / alignment * alignment;
    void* bytes = std::aligned_alloc(alignment, allocated);
    if (!bytes)
        return nullptr;
    std::memset(bytes, 0, allocated);
    IOBufferMemoryDescriptor* memory = OSTypeAlloc(IOBufferMemoryDescriptor);
    if (!memory->init()) {
        std::free(bytes);
        memory->release();
        return nullptr;
    }
    memory->m_bytes = bytes;
    memory->m_length = capacity;
    memory->m_allocated = allocated;
    memory->m_options = options;
    fw::detail::count_isoch_object(fw::detail::IsochObject::buffer, +1);
    return memory;
}

void IOBufferMemoryDescriptor::free()
{
    // m_bytes is set only after init succeeds, so the count drops only for buffers that were
    // counted.
    if (m_bytes) {
        std::free(m_bytes);
        m_bytes = nullptr;
        fw::detail::count_isoch_object(fw::detail::IsochObject::buffer, -1);
    }
    OSObject::free();
}

IOReturn IOBufferMemoryDescriptor::prepare(IODirection)
{
    return kIOReturnSuccess;   // kernel memory here is always resident
}

IOReturn IOBufferMemoryDescriptor::complete(IODirection)
{
    return kIOReturnSuccess;
}

IOMemoryMap* IOBufferMemoryDescriptor::map(IOOptionBits)
{
    return IOMemoryMap::withBuffer(this);
}

IOMemoryMap* IOMemoryMap::withBuffer(IOBufferMemoryDescriptor* memory)
{
    if (!memory)
        return nullptr;
    IOMemoryMap* map = OSTypeAlloc(IOMemoryMap);
    if (!map->init()) {
        map->release();
        return nullptr;
    }
    // The retain is paired with the release in IOMemoryMap::free.
    memory->retain();
    map->m_memory = memory;
    map->m_address = reinterpret_cast<IOVirtualAddress>(memory->getBytesNoCopy());
    map->m_length = memory->getLength();
    fw::detail::count_isoch_object(fw::detail::IsochObject::map, +1);
    return map;
}

void IOMemoryMap::free()
{
    if (m_memory) {
        OSSafeReleaseNULL(m_memory);
        fw::detail::count_isoch_object(fw::detail::IsochObject::map, -1);
    }
    OSObject::free();
}
