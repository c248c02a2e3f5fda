/*
 * Forwards the client library's engine calls to an IOAudioEngineUserClient in this same process.
 * Method calls are packed into IOExternalMethodArguments and passed to externalMethod. Memory of a
 * given type is mapped into this process from the shared-memory file, offset and length behind the
 * client's descriptor. Each mapping is recorded under the address handed out, so unmap_memory and
 * the destructor can release the whole page-aligned span. RigHostClock reads the rig's kernel
 * clock, and on sleep either runs whole bus cycles itself or lets run_bus advance the bus in
 * batches.
 */
#include "InProcessEngineTransport.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <kern/Clock.h>
#include <kern/SharedMemory.h>

#include <sys/mman.h>
#include <unistd.h>

#include "StreamsRig.h"

namespace enginetest {

InProcessEngineTransport::~InProcessEngineTransport()
{
    // Mappings the caller never unmapped are released before the connection is closed and its
    // reference dropped.
    for (auto& [address, mapping] : m_maps)
        ::munmap(mapping.base, mapping.length);
    m_client->clientClose();
    m_client->release();
}

int32_t InProcessEngineTransport::call_method(uint32_t selector, const uint64_t* input, uint32_t input_count,
                                              const void* input_struct, size_t input_struct_size, uint64_t* output,
                                              uint32_t* output_count, void* output_struct,
                                              size_t* output_struct_size)
{
    IOExternalMethodArguments arguments{};
    arguments.version = kIOExternalMethodArgumentsCurrentVersion;
    arguments.selector = selector;
    arguments.scalarInput = input;
    arguments.scalarInputCount = input_count;
    arguments.structureInput = input_struct;
    arguments.structureInputSize = uint32_t(input_struct_size);
    arguments.scalarOutput = output;
    // Counts and sizes are in-out: the capacity goes in, and the produced count is copied back
    // only on success. A null pointer means no output of that kind.
    arguments.scalarOutputCount = output_count ? *output_count : 0;
    arguments.structureOutput = output_struct;
    arguments.structureOutputSize = output_struct_size ? uint32_t(*output_struct_size) : 0;
    const IOReturn result = m_client->externalMethod(selector, &arguments);
    if (result == kIOReturnSuccess) {
        if (output_count)
            *output_count = arguments.scalarOutputCount;
        if (output_struct_size)
            *output_struct_size = arguments.structureOutputSize;
    }
    return result;
}

int32_t InProcessEngineTransport::map_memory(uint32_t memory_type, void** address, uint64_t* size)
{
    IOOptionBits options = 0;
    IOMemoryDescriptor* memory = nullptr;
    const IOReturn result = m_client->clientMemoryForType(memory_type, &options, &memory);
    if (result != kIOReturnSuccess)
        return result;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    // The descriptor's reference is dropped once its file, offset and length are known. Only
    // memory backed by a shared-memory file can be mapped here.
    const bool shared = kern::shared_memory_of(memory, fd, offset, length);
    memory->release();
    if (!shared)
        return kIOReturnVMError;
    const bool read_only = (options & kIOMapReadOnly) != 0;
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    // mmap needs a page-aligned offset. With 4096-byte pages, offset 5000 and length 100 give
    // start 4096 and span 1004, and the caller gets base + 904.
    const uint64_t start = offset & ~(page - 1);
    const size_t span = size_t(offset - start + length);
    void* base = ::mmap(nullptr, span, read_only ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(start));
    if (base == MAP_FAILED)
        return kIOReturnVMError;
    *address = static_cast<char*>(base) + (offset - start);
    *size = length;
    // Keyed by the address returned rather than the mapping base, since that address is what
    // unmap_memory receives.
    m_maps[*address] = Mapping{base, span};
    return kIOReturnSuccess;
}

void InProcessEngineTransport::unmap_memory(uint32_t, void* address)
{
    auto it = m_maps.find(address);
    // An address not handed out by map_memory is ignored.
    if (it == m_maps.end())
        return;
    ::munmap(it->second.base, it->second.length);
    m_maps.erase(it);
}

uint64_t RigHostClock::now_ns()
{
    return kern::now_ns();
}

void RigHostClock::sleep_until_ns(uint64_t deadline_ns)
{
    streamstest::StreamsRig& rig = streamstest::StreamsRig::get();
    constexpr uint64_t kCycleNs = 125000;
    // When driving, the calling thread advances the bus itself. Otherwise the loop below runs
    // batches until the kernel clock reaches the deadline or run_bus returns false.
    if (m_driving) {
        const uint64_t now = kern::now_ns();
        if (now < deadline_ns)
            rig.run_cycles((deadline_ns - now + kCycleNs - 1) / kCycleNs);
        return;
    }
    // A batch of the pump is one millisecond of bus time.
    while (kern::now_ns() < deadline_ns)
        if (!rig.run_bus(8))
            return;
}

} // namespace enginetest
