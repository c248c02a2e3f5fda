// User-client connections: open, close, external methods, notification port, memory.

#include "Injection.h"
#include "KernelLink.h"
#include "Objects.h"

#include <IOKit/IOKitLib.h>
#include <ipc/PeerMemory.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/mman.h>
#include <unistd.h>

using iokit::KernelLink;
using iokit::Objects;

namespace {

// The bridge's id and link of a live connection, or false.
bool find_connection(io_connect_t connect, uint32_t& remote, uint64_t& generation)
{
    // Copies the bridge's id and the generation under the lock, so the request that follows goes
    // out without holding it.
    Objects& objects = Objects::instance();
    std::lock_guard<std::mutex> guard(objects.lock());
    Objects::Object* object = objects.find_locked(connect, Objects::Kind::Connection);
    if (!object)
        return false;
    remote = object->remote;
    generation = object->generation;
    return true;
}

// Sends `request` about objects of `generation` and answers the reply's result.
template<typename Request>
IOReturn transact(const Request& request, uint64_t generation, KernelLink::Reply& reply)
{
    // A failure of the link itself takes precedence; the host's own result counts only once a
    // reply was delivered.
    IOReturn result = KernelLink::instance().request(
        [&](uint32_t id) { return iokit_wire::encode(id, request); }, reply, nullptr, generation);
    return result == kIOReturnSuccess ? reply.result : result;
}

// Mappings made by IOConnectMapMemory64, by the address handed out.
struct Mapping {
    // base and length are what munmap needs; the address handed to the caller is mapped.address,
    // kept separately as the map key.
    void* base;
    size_t length;
};
std::mutex g_mappings_lock;
// Keyed by the caller's address, which is all IOConnectUnmapMemory64 uses to find a mapping.
std::map<mach_vm_address_t, Mapping> g_mappings;

} // namespace

extern "C" {

kern_return_t IOServiceOpen(io_service_t service, task_port_t, uint32_t type, io_connect_t* connect)
{
    // Checked before the injection, so a null out pointer reports kIOReturnBadArgument even while
    // a failure is injected.
    if (!connect)
        return kIOReturnBadArgument;
    if (IOReturn injected = iokit::injected_result("IOServiceOpen"); injected != kIOReturnSuccess)
        return injected;
    Objects& objects = Objects::instance();
    iokit_wire::ServiceOpen request;
    request.type = type;
    uint64_t generation;
    {
        // The service's id and generation are copied under the lock, and the request is sent after
        // the lock is released.
        std::lock_guard<std::mutex> guard(objects.lock());
        Objects::Object* object = objects.find_locked(service, Objects::Kind::Service);
        if (!object)
            return kIOReturnBadArgument;
        request.service = object->remote;
        generation = object->generation;
    }
    KernelLink::Reply reply;
    IOReturn result = transact(request, generation, reply);
    if (result != kIOReturnSuccess)
        return result;
    iokit_wire::OpenReply opened;
    ipc::BodyReader reader(reply.payload);
    if (!iokit_wire::decode(reader, opened))
        return kIOReturnIPCError;

    std::lock_guard<std::mutex> guard(objects.lock());
    Objects::Object object;
    object.kind = Objects::Kind::Connection;
    // The connection takes the service's generation, so later requests on it carry the same
    // generation the service was received on.
    object.generation = generation;
    object.remote = opened.connection;
    *connect = objects.add_locked(std::move(object));
    return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect)
{
    Objects& objects = Objects::instance();
    iokit_wire::ServiceClose request;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(objects.lock());
        Objects::Object* object = objects.find_locked(connect, Objects::Kind::Connection);
        if (!object)
            return kIOReturnBadArgument;
        request.connection = object->remote;
        generation = object->generation;
        // Erased before the request is sent, so the name is gone whatever the host answers, and a
        // second close gets kIOReturnBadArgument.
        objects.erase_locked(connect);
    }
    // What the user client queued on the notification port before closing stays queued there.
    KernelLink::Reply reply;
    IOReturn result = transact(request, generation, reply);
    // A host that has gone took the user client with it.
    return result == kIOReturnNoDevice ? kIOReturnSuccess : result;
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference)
{
    if (IOReturn injected = iokit::injected_result("IOConnectSetNotificationPort"); injected != kIOReturnSuccess)
        return injected;
    iokit_wire::SetNotificationPort request;
    uint64_t generation;
    if (!find_connection(connect, request.connection, generation))
        return kIOReturnBadArgument;
    // A non-null port must name a live notification port of this process; MACH_PORT_NULL is passed
    // on as it is.
    if (port != MACH_PORT_NULL) {
        Objects& objects = Objects::instance();
        std::lock_guard<std::mutex> guard(objects.lock());
        if (!objects.find_port_locked(port))
            return kIOReturnBadArgument;
    }
    request.type = type;
    request.port = port;
    request.reference = reference;
    KernelLink::Reply reply;
    return transact(request, generation, reply);
}

kern_return_t IOConnectCallMethod(io_connect_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
    const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt, void* outputStruct,
    size_t* outputStructCnt)
{
    // Output capacity counts only when both the buffer and its count are given; otherwise the call
    // asks for no output of that kind.
    const uint32_t scalar_out = (output && outputCnt) ? *outputCnt : 0;
    const size_t structure_out = (outputStruct && outputStructCnt) ? *outputStructCnt : 0;
    // Arguments are checked before the injection, so a malformed call reports kIOReturnBadArgument
    // whatever result is injected.
    if (inputCnt > iokit_wire::kMaxScalars || (inputCnt && !input) || inputStructCnt > iokit_wire::kMaxStructureBytes
        || (inputStructCnt && !inputStruct) || scalar_out > iokit_wire::kMaxScalars
        || structure_out > iokit_wire::kMaxStructureBytes)
        return kIOReturnBadArgument;
    if (IOReturn injected = iokit::injected_method_result(selector); injected != kIOReturnSuccess)
        return injected;

    iokit_wire::CallMethod request;
    uint64_t generation;
    if (!find_connection(connection, request.connection, generation))
        return kIOReturnBadArgument;
    request.selector = selector;
    request.scalar_input.assign(input, input + inputCnt);
    const auto* bytes = static_cast<const uint8_t*>(inputStruct);
    request.structure_input.assign(bytes, bytes + inputStructCnt);
    request.scalar_output_count = scalar_out;
    request.structure_output_size = uint32_t(structure_out);

    KernelLink::Reply reply;
    IOReturn result = transact(request, generation, reply);
    if (result != kIOReturnSuccess)
        return result; // the caller's output stays as it was
    iokit_wire::CallReply answer;
    ipc::BodyReader reader(reply.payload);
    // A reply with more output than was asked for is refused: with *outputCnt 2 and three scalars
    // back, nothing is written and kIOReturnIPCError is answered.
    if (!iokit_wire::decode(reader, answer) || answer.scalar_output.size() > scalar_out
        || answer.structure_output.size() > structure_out)
        return kIOReturnIPCError;
    // The counts become what the host returned: asking for 4 scalars and getting 2 leaves
    // *outputCnt at 2.
    if (outputCnt) {
        std::copy(answer.scalar_output.begin(), answer.scalar_output.end(), output);
        *outputCnt = uint32_t(answer.scalar_output.size());
    }
    if (outputStructCnt) {
        if (!answer.structure_output.empty())
            std::memcpy(outputStruct, answer.structure_output.data(), answer.structure_output.size());
        *outputStructCnt = answer.structure_output.size();
    }
    return kIOReturnSuccess;
}

kern_return_t IOConnectCallScalarMethod(io_connect_t connection, uint32_t selector, const uint64_t* input,
    uint32_t inputCnt, uint64_t* output, uint32_t* outputCnt)
{
    // Passes no structures, so the call takes the same checks and the same injection by selector
    // as IOConnectCallMethod.
    return IOConnectCallMethod(connection, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr, nullptr);
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector, const void* inputStruct,
    size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt)
{
    // Passes no scalars; the same checks and the same injection by selector apply.
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                               outputStruct, outputStructCnt);
}

kern_return_t IOConnectMapMemory64(io_connect_t connect, uint32_t memoryType, task_port_t,
    mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options)
{
    if (!atAddress || !ofSize)
        return kIOReturnBadArgument;
    if (IOReturn injected = iokit::injected_result("IOConnectMapMemory64"); injected != kIOReturnSuccess)
        return injected;
    iokit_wire::MapMemory request;
    uint64_t generation;
    if (!find_connection(connect, request.connection, generation))
        return kIOReturnBadArgument;
    request.memory_type = memoryType;
    request.options = options;

    KernelLink::Reply reply;
    IOReturn result = transact(request, generation, reply);
    if (result != kIOReturnSuccess)
        return result;
    iokit_wire::MapReply answer;
    ipc::BodyReader reader(reply.payload);
    // The reply must carry exactly one descriptor and a non-zero size; otherwise nothing is
    // mapped.
    if (!iokit_wire::decode(reader, answer) || reply.fds.size() != 1 || answer.size == 0)
        return kIOReturnIPCError;

    // Read-only if either the host's reply or the caller's options ask for it, so the caller
    // cannot widen what the host allows.
    const bool read_only = answer.read_only || (options & kIOMapReadOnly);
    ipc::PeerMapping mapped;
    if (std::string why = ipc::map_peer_memory(reply.fds[0].get(), answer.offset, answer.size, read_only, &mapped);
        !why.empty()) {
        // The caller only learns that the map failed; the reason is said here.
        std::fprintf(stderr, "%s: cannot map memory type %u of the kernel host: %s\n", program_invocation_short_name,
                     memoryType, why.c_str());
        return kIOReturnVMError;
    }
    // The mapping keeps the memory; the descriptor is closed with the reply.
    const mach_vm_address_t address = mach_vm_address_t(uintptr_t(mapped.address));
    {
        std::lock_guard<std::mutex> guard(g_mappings_lock);
        g_mappings[address] = Mapping { mapped.base, mapped.length };
    }
    *atAddress = address;
    *ofSize = answer.size;
    return kIOReturnSuccess;
}

kern_return_t IOConnectUnmapMemory64(io_connect_t, uint32_t, task_port_t, mach_vm_address_t atAddress)
{
    Mapping mapping;
    {
        std::lock_guard<std::mutex> guard(g_mappings_lock);
        auto it = g_mappings.find(atAddress);
        if (it == g_mappings.end())
            return kIOReturnBadArgument;
        mapping = it->second;
        // Taken out of the table before munmap runs outside the lock, so a second unmap of the
        // same address gets kIOReturnBadArgument.
        g_mappings.erase(it);
    }
    ::munmap(mapping.base, mapping.length);
    return kIOReturnSuccess;
}

kern_return_t IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, task_port_t intoTask,
    mach_vm_address_t* atAddress, mach_vm_size_t* ofSize, IOOptionBits options)
{
    // The older name shares the 64-bit path, including its "IOConnectMapMemory64" injection.
    return IOConnectMapMemory64(connect, memoryType, intoTask, atAddress, ofSize, options);
}

kern_return_t IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, task_port_t fromTask,
    mach_vm_address_t atAddress)
{
    return IOConnectUnmapMemory64(connect, memoryType, fromTask, atAddress);
}

} // extern "C"
