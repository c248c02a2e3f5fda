/*
 * Opens a connection to the first IOKit service that matches a class name, then forwards method
 * calls and memory mappings over that connection. open finds the service and opens a connection of
 * type kEngineConnectionType. It then hands that connection to a new transport, which owns it
 * until its destructor closes it.
 */
#include <zelk_audio/IOKitEngineTransport.h>

#include <IOKit/IOKitLib.h>
#include <zelk_audio/EngineProtocol.h>

namespace zelk_audio {

int32_t IOKitEngineTransport::open(const char* class_name, std::unique_ptr<IOKitEngineTransport>* transport)
{
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(class_name));
    if (service == IO_OBJECT_NULL)
        return kResultNotFound;
    io_connect_t connection = IO_OBJECT_NULL;
    kern_return_t result = IOServiceOpen(service, mach_task_self(), kEngineConnectionType, &connection);
    // The service object is only needed to open the connection, so it is released on both the
    // success and the failure path.
    IOObjectRelease(service);
    // IOKit failures are passed back unchanged, so callers can see kern_return_t codes as well as
    // kResult values.
    if (result != kIOReturnSuccess)
        return result;
    *transport = std::make_unique<IOKitEngineTransport>(connection);
    return kResultSuccess;
}

IOKitEngineTransport::IOKitEngineTransport(uint32_t connection)
    : m_connection(connection)
{
}

IOKitEngineTransport::~IOKitEngineTransport()
{
    IOServiceClose(m_connection);
}

int32_t IOKitEngineTransport::call_method(uint32_t selector, const uint64_t* input, uint32_t input_count,
                                          const void* input_struct, size_t input_struct_size, uint64_t* output,
                                          uint32_t* output_count, void* output_struct, size_t* output_struct_size)
{
    return IOConnectCallMethod(m_connection, selector, input, input_count, input_struct, input_struct_size, output,
                               output_count, output_struct, output_struct_size);
}

int32_t IOKitEngineTransport::map_memory(uint32_t memory_type, void** address, uint64_t* size)
{
    mach_vm_address_t at = 0;
    mach_vm_size_t length = 0;
    // kIOMapAnywhere lets the kernel choose the address; both the address and the length are
    // filled in by the call.
    kern_return_t result =
        IOConnectMapMemory64(m_connection, memory_type, mach_task_self(), &at, &length, kIOMapAnywhere);
    if (result != kIOReturnSuccess)
        return result;
    *address = reinterpret_cast<void*>(uintptr_t(at));
    *size = length;
    return kResultSuccess;
}

void IOKitEngineTransport::unmap_memory(uint32_t memory_type, void* address)
{
    // A null address is ignored, so unmapping after a failed map_memory does nothing.
    if (address)
        IOConnectUnmapMemory64(m_connection, memory_type, mach_task_self(), mach_vm_address_t(uintptr_t(address)));
}

} // namespace zelk_audio
