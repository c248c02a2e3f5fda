/*
 * Carries an engine client's method calls and memory mappings to an IOAudioEngineUserClient in the
 * same process. call_method packs the caller's scalar and structure buffers into
 * IOExternalMethodArguments and copies the output sizes back on success. map_memory asks the user
 * client for a memory descriptor, finds the shared-memory file behind it and mmaps that file here.
 * Each mapping is recorded under the address handed out, so unmap_memory and the destructor can
 * undo it. m_readOnly remembers, per memory type, whether its last mapping was read-only.
 */
#include "InProcessTransport.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <kern/SharedMemory.h>
#include <zelk_audio/EngineProtocol.h>

#include <sys/mman.h>
#include <unistd.h>

InProcessTransport::~InProcessTransport()
{
    // Unmaps whatever the caller left mapped, using the page-aligned base and span rather than the
    // address handed out.
    for (auto& [address, mapping] : m_maps)
        ::munmap(mapping.base, mapping.length);
    // Only an owned connection is closed and released; a borrowed one stays with the caller.
    if (m_owns_connection) {
        m_client->clientClose();
        m_client->release();
    }
}

int32_t InProcessTransport::call_method(uint32_t selector, const uint64_t* input, uint32_t input_count,
                                        const void* input_struct, size_t input_struct_size, uint64_t* output,
                                        uint32_t* output_count, void* output_struct, size_t* output_struct_size)
{
    IOExternalMethodArguments arguments{};
    arguments.version = kIOExternalMethodArgumentsCurrentVersion;
    arguments.selector = selector;
    arguments.scalarInput = input;
    arguments.scalarInputCount = input_count;
    arguments.structureInput = input_struct;
    arguments.structureInputSize = uint32_t(input_struct_size);
    arguments.scalarOutput = output;
    // A null count or size pointer means the caller has no output room, so zero is passed as the
    // capacity.
    arguments.scalarOutputCount = output_count ? *output_count : 0;
    arguments.structureOutput = output_struct;
    arguments.structureOutputSize = output_struct_size ? uint32_t(*output_struct_size) : 0;
    IOReturn result = m_client->externalMethod(selector, &arguments);
    // Counts are written back only on success; on failure the caller's counts keep the values they
    // came in with.
    if (result == kIOReturnSuccess) {
        if (output_count)
            *output_count = arguments.scalarOutputCount;
        if (output_struct_size)
            *output_struct_size = arguments.structureOutputSize;
    }
    return result;
}

int32_t InProcessTransport::map_memory(uint32_t memory_type, void** address, uint64_t* size)
{
    // A refused I/O queue is answered before the user client is asked, so no descriptor is made
    // for it.
    if (memory_type == zelk_audio::kMemoryTypeIOQueue && m_io_queue == IoQueue::Refused)
        return kIOReturnNoResources;
    IOOptionBits options = 0;
    IOMemoryDescriptor* memory = nullptr;
    IOReturn result = m_client->clientMemoryForType(memory_type, &options, &memory);
    if (result != kIOReturnSuccess)
        return result;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    const bool shared = kern::shared_memory_of(memory, fd, offset, length);
    // The descriptor reference from clientMemoryForType is released whether or not a shared-memory
    // file backs it.
    memory->release();
    if (!shared)
        return kIOReturnVMError; // as the bridge answers: only IOMallocPageable memory can be lent
    const bool read_only = (options & kIOMapReadOnly) != 0;
    // mmap needs a page-aligned file offset, so the mapping starts at the page below offset and
    // the span grows by the difference. With 4096-byte pages, offset 5000 and length 100 give
    // start 4096 and span 1004, and the caller gets base + 904.
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t start = offset & ~(page - 1);
    const size_t span = size_t(offset - start + length);
    void* base = ::mmap(nullptr, span, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
    if (base == MAP_FAILED)
        return kIOReturnVMError;
    *address = static_cast<char*>(base) + (offset - start);
    *size = length;
    // Keyed by the adjusted address, so unmap_memory can find it from what the caller holds; a
    // second map of the same type adds its own entry here but overwrites m_readOnly.
    m_maps[*address] = Mapping{base, span};
    m_readOnly[memory_type] = read_only;
    return kIOReturnSuccess;
}

void InProcessTransport::unmap_memory(uint32_t, void* address)
{
    // An address not handed out by map_memory is ignored, so a second unmap of the same address
    // does nothing.
    auto it = m_maps.find(address);
    if (it == m_maps.end())
        return;
    ::munmap(it->second.base, it->second.length);
    m_maps.erase(it);
}

bool InProcessTransport::read_only(uint32_t memory_type) const
{
    auto it = m_readOnly.find(memory_type);
    // A type that was never mapped reads as not read-only.
    return it != m_readOnly.end() && it->second;
}
