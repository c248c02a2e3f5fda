// The connection to the log service: an open count, the user-client connection and the
// channels' mapped log states, one set per process. Open and close are serialised by one
// recursive mutex, made by the first open and kept for the life of the process; open calls
// close under it to undo a failed connect. Posters read the connection and the flag pointers
// without the lock.

#include "PWB_UserLib.h"
#include "PWB_UserRequest.h"

#include <IOKit/IOKitLib.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace krel {

namespace {

std::atomic<std::recursive_mutex*> sPWBDriverOpenCloseMutex { nullptr };
int32_t sPWBDriverOpenCount = 0;
// 0 = none. Written under the lock, read by posters without it.
std::atomic<io_connect_t> sPWBDriverConnection { 0 };
mach_vm_address_t sLogState_Std_VMAddress = 0;
mach_vm_address_t sLogState_Rlt_VMAddress = 0;

// Stay all zero: the flag pointers name their enableFlags words while not connected.
PWB_LogState sNullLogState_Std {};
PWB_LogState sNullLogState_Rlt {};

// The mapped state must reach past the enable word, which must be aligned for its loads.
constexpr uint64_t kMappedStateMinimum = offsetof(PWB_LogState, enableFlags) + sizeof(uint32_t);

} // namespace

volatile uint32_t* volatile g_PWB_Std_Log_Flags = &sNullLogState_Std.enableFlags;
volatile uint32_t* volatile g_PWB_Rlt_Log_Flags = &sNullLogState_Rlt.enableFlags;

namespace user_log {

namespace {

// The memory type of a channel tag's log state, or 0.
uint32_t memoryTypeOf(const void* input, uint32_t inputLength, mach_vm_address_t*& recorded)
{
    uint32_t tag = 0;
    if (!input || inputLength < sizeof tag)
        return 0;
    std::memcpy(&tag, input, sizeof tag);
    if (tag == kPWBTagRlt) {
        recorded = &sLogState_Rlt_VMAddress;
        return kPWBMemoryTypeRlt;
    }
    if (tag == kPWBTagStd) {
        recorded = &sLogState_Std_VMAddress;
        return kPWBMemoryTypeStd;
    }
    return 0;
}

IOReturn mapLogState(io_connect_t connection, const void* input, uint32_t inputLength, void* output,
                     uint32_t outputLength)
{
    mach_vm_address_t* recorded = nullptr;
    const uint32_t type = memoryTypeOf(input, inputLength, recorded);
    if (type == 0)
        return kIOReturnError;
    *recorded = 0;
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    const IOReturn result = IOConnectMapMemory64(connection, type, mach_task_self(), &address, &size, kIOMapAnywhere);
    if (result != kIOReturnSuccess)
        return result;
    // The service's answer is not trusted: the flag pointer will read the enable word of this
    // mapping for as long as the process runs.
    if (size < kMappedStateMinimum || address % alignof(PWB_LogState) != 0) {
        IOConnectUnmapMemory64(connection, type, mach_task_self(), address);
        return kIOReturnVMError;
    }
    *recorded = address;
    if (output && outputLength >= sizeof address)
        std::memcpy(output, &address, sizeof address);
    return kIOReturnSuccess;
}

IOReturn unmapLogState(io_connect_t connection, const void* input, uint32_t inputLength)
{
    mach_vm_address_t* recorded = nullptr;
    const uint32_t type = memoryTypeOf(input, inputLength, recorded);
    if (type == 0)
        return kIOReturnError;
    return IOConnectUnmapMemory64(connection, type, mach_task_self(), *recorded);
}

} // namespace

IOReturn sendIoRequest(uint32_t request, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength)
{
    if (output && outputLength)
        std::memset(output, 0, outputLength);
    const io_connect_t connection = sPWBDriverConnection.load(std::memory_order_acquire);
    if (connection == 0)
        return kIOReturnError;

    switch (request) {
    case kPWBRequestMapLogState:
        return mapLogState(connection, input, inputLength, output, outputLength);
    case kPWBRequestUnmapLogState:
        return unmapLogState(connection, input, inputLength);
    default: {
        size_t outputSize = output ? outputLength : 0;
        return IOConnectCallStructMethod(connection, request, input, input ? inputLength : 0, output, &outputSize);
    }
    }
}

} // namespace user_log

namespace {

std::recursive_mutex* openCloseLock()
{
    if (std::recursive_mutex* lock = sPWBDriverOpenCloseMutex.load(std::memory_order_acquire))
        return lock;
    auto* fresh = new (std::nothrow) std::recursive_mutex();
    if (!fresh)
        return nullptr;
    std::recursive_mutex* installed = nullptr;
    if (!sPWBDriverOpenCloseMutex.compare_exchange_strong(installed, fresh, std::memory_order_acq_rel)) {
        // Another opener installed its lock first: use that one.
        delete fresh;
        return installed;
    }
    return fresh;
}

// Under the lock: both guards read 0 again. The mapped states stay mapped, as a poster may
// still read through a flag pointer it took just before.
void pointFlagsAtNullStates()
{
    sNullLogState_Std.enableFlags = 0;
    sNullLogState_Rlt.enableFlags = 0;
    g_PWB_Std_Log_Flags = &sNullLogState_Std.enableFlags;
    g_PWB_Rlt_Log_Flags = &sNullLogState_Rlt.enableFlags;
}

// Under the lock: the first service of the log service's class that accepts a connection of
// type 0, or 0.
io_connect_t openServiceConnection()
{
    CFMutableDictionaryRef matching = IOServiceMatching(kPWBServiceClassName);
    if (!matching)
        return 0;
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &services) != KERN_SUCCESS)
        return 0;
    io_connect_t connection = 0;
    while (io_service_t service = IOIteratorNext(services)) {
        const kern_return_t opened = IOServiceOpen(service, mach_task_self(), kPWBUserClientType, &connection);
        IOObjectRelease(service);
        if (opened == KERN_SUCCESS && connection != 0)
            break;
        connection = 0;
    }
    IOObjectRelease(services);
    return connection;
}

// Under the lock: maps one channel's log state and points its flag pointer at the enable word.
IOReturn mapChannel(uint32_t tag, volatile uint32_t* volatile& flags)
{
    uint64_t address = 0;
    const IOReturn result =
        user_log::sendIoRequest(kPWBRequestMapLogState, &tag, sizeof tag, &address, sizeof address);
    if (result != kIOReturnSuccess)
        return result;
    flags = &reinterpret_cast<PWB_LogState*>(static_cast<uintptr_t>(address))->enableFlags;
    return kIOReturnSuccess;
}

// Under the lock: steps 4 to 6 of the first open.
IOReturn connectToService()
{
    const io_connect_t connection = openServiceConnection();
    if (connection == 0)
        return kIOReturnError;
    sPWBDriverConnection.store(connection, std::memory_order_release);
    sPWBDriverOpenCount++;

    uint32_t version[kPWBVersionReplyBytes / sizeof(uint32_t)];
    if (IOReturn result = user_log::sendIoRequest(kPWBRequestVersion, nullptr, 0, version, sizeof version);
        result != kIOReturnSuccess)
        return result;
    if (version[0] != kPWBProtocolVersion)
        return kPWBReturnBadMessageID;

    if (IOReturn result = mapChannel(kPWBTagStd, g_PWB_Std_Log_Flags); result != kIOReturnSuccess)
        return result;
    return mapChannel(kPWBTagRlt, g_PWB_Rlt_Log_Flags);
}

} // namespace

IOReturn PWB_OpenConnection()
{
    std::recursive_mutex* lock = openCloseLock();
    if (!lock)
        return kIOReturnNoMemory;

    std::lock_guard<std::recursive_mutex> guard(*lock);
    if (sPWBDriverConnection.load(std::memory_order_relaxed) != 0) {
        sPWBDriverOpenCount++;
        return kIOReturnSuccess;
    }

    pointFlagsAtNullStates();
    const IOReturn result = connectToService();
    if (result != kIOReturnSuccess) {
        // Drops the reference taken with the connection (none when no service opened) and
        // closes the connection. A channel mapped before the failure stays mapped.
        PWB_CloseConnection();
    }
    return result;
}

IOReturn PWB_CloseConnection()
{
    std::recursive_mutex* lock = sPWBDriverOpenCloseMutex.load(std::memory_order_acquire);
    if (!lock)
        return kIOReturnError;

    std::lock_guard<std::recursive_mutex> guard(*lock);
    if (sPWBDriverOpenCount == 1) {
        // Close sends nothing to the service and does not unmap the log states.
        pointFlagsAtNullStates();
        const io_connect_t connection = sPWBDriverConnection.exchange(0, std::memory_order_acq_rel);
        if (connection != 0)
            IOServiceClose(connection);
        sPWBDriverOpenCount = 0;
        return kIOReturnSuccess;
    }
    if (sPWBDriverOpenCount > 1) {
        sPWBDriverOpenCount--;
        return kIOReturnSuccess;
    }
    return kIOReturnError;
}

} // namespace krel
