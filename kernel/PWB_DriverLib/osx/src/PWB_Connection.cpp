// The connection to the log service: a reference count, the service held with one retain and
// the log states it lent. Open and close run in thread context and are serialised by one lock,
// made by the first open and kept for the life of the driver.

#include "PWB_DriverLib.h"
#include "PWB_LogChannel.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOLocks.h>
#include <IOKit/IOService.h>
#include <libkern/OSAtomic.h>
#include <libkern/c++/OSDictionary.h>

#include <cstring>

namespace krel {

namespace {

// How long the first open waits for the service to be registered.
constexpr uint64_t kServiceWaitNs = 1'000'000'000;

constexpr uint32_t kVersionReplyBytes = 16;

IOLock* volatile sPWBDriverOpenCloseMutex = nullptr;
int32_t sPWBDriverOpenCount = 0;
IOService* sPWBDriverService = nullptr;
PWB_LogState* sLogState_Std = nullptr;
PWB_LogState* sLogState_Rlt = nullptr;

// Stay all zero: the flag pointers name their enableFlags words while not connected.
PWB_LogState sNullLogState_Std {};
PWB_LogState sNullLogState_Rlt {};

} // namespace

volatile uint32_t* volatile g_PWB_Std_Log_Flags = &sNullLogState_Std.enableFlags;
volatile uint32_t* volatile g_PWB_Rlt_Log_Flags = &sNullLogState_Rlt.enableFlags;

namespace {

// One request to the held service; 0 is success. 0xFFFFFFFF when no service is held.
uint32_t sendIoRequest(uint32_t request, const void* input, uint32_t inputLength, void* output,
                       uint32_t outputLength)
{
    if (!sPWBDriverService)
        return kPWBNoServiceResult;

    PWB_IoRequest block;
    std::memset(&block, 0, sizeof block);
    block.version = kPWBProtocolVersion;
    block.request = request;
    block.input = reinterpret_cast<uintptr_t>(input);
    block.inputLength = inputLength;
    block.output = reinterpret_cast<uintptr_t>(output);
    block.outputLength = outputLength;
    return static_cast<uint32_t>(sPWBDriverService->message(kPWBServiceMessageType, nullptr, &block));
}

IOLock* openCloseLock()
{
    if (IOLock* lock = sPWBDriverOpenCloseMutex)
        return lock;

    IOLock* fresh = IOLockAlloc();
    if (!fresh)
        return nullptr;
    if (sPWBDriverOpenCloseMutex) {
        IOLockFree(fresh);
        return sPWBDriverOpenCloseMutex;
    }
    while (!OSCompareAndSwapPtr(nullptr, fresh, &sPWBDriverOpenCloseMutex)) {
        if (sPWBDriverOpenCloseMutex) {
            // Another opener installed its lock first: use that one.
            IOLockFree(fresh);
            break;
        }
    }
    return sPWBDriverOpenCloseMutex;
}

// Under the lock: both guards read 0 again and posters write into the discard sinks.
void pointFlagsAtNullStates()
{
    sNullLogState_Std.enableFlags = 0;
    sNullLogState_Rlt.enableFlags = 0;
    g_PWB_Std_Log_Flags = &sNullLogState_Std.enableFlags;
    g_PWB_Rlt_Log_Flags = &sNullLogState_Rlt.enableFlags;
    log_channel::disconnect(log_channel::Channel::Std);
    log_channel::disconnect(log_channel::Channel::Rlt);
    sLogState_Std = nullptr;
    sLogState_Rlt = nullptr;
}

// Under the lock: asks the service for one channel's log state and connects the channel. The
// sink is published before the flag pointer, so a poster that passes the new guard always
// finds the channel's ring.
IOReturn fetchLogState(uint32_t tag, log_channel::Channel channel, PWB_LogState*& kept,
                       volatile uint32_t* volatile& flags)
{
    uint64_t address = 0;
    if (sendIoRequest(kPWBRequestLogState, &tag, sizeof tag, &address, sizeof address) != 0 || address == 0)
        return kIOReturnError;

    auto* state = reinterpret_cast<PWB_LogState*>(static_cast<uintptr_t>(address));
    // A state without a ring would send every message through a null pointer.
    if (state->entries == 0)
        return kIOReturnError;

    kept = state;
    log_channel::connect(channel, state, reinterpret_cast<PWB_LogEntry*>(static_cast<uintptr_t>(state->entries)),
                         state->indexMask);
    flags = &state->enableFlags;
    return kIOReturnSuccess;
}

// Under the lock: steps 4 to 8 of the first open. The service is found, kept and asked.
IOReturn connectToService()
{
    OSDictionary* matching = IOService::serviceMatching(kPWBServiceClassName);
    if (!matching)
        return kIOReturnError;
    IOService* service = IOService::waitForMatchingService(matching, kServiceWaitNs);
    matching->release();
    if (!service)
        return kIOReturnError;
    sPWBDriverService = service; // the wait returned it retained
    sPWBDriverOpenCount++;

    uint32_t version[kVersionReplyBytes / sizeof(uint32_t)] {};
    if (sendIoRequest(kPWBRequestVersion, nullptr, 0, version, sizeof version) != 0)
        return kIOReturnError;
    if (version[0] != kPWBProtocolVersion)
        return kIOReturnBadMessageID;

    if (IOReturn result = fetchLogState(kPWBTagStd, log_channel::Channel::Std, sLogState_Std, g_PWB_Std_Log_Flags);
        result != kIOReturnSuccess)
        return result;
    return fetchLogState(kPWBTagRlt, log_channel::Channel::Rlt, sLogState_Rlt, g_PWB_Rlt_Log_Flags);
}

// Under the lock: the connection ends; the service is released and forgotten.
void forgetService()
{
    pointFlagsAtNullStates();
    if (sPWBDriverService) {
        sPWBDriverService->release();
        sPWBDriverService = nullptr;
    }
}

} // namespace

IOReturn PWB_OpenConnection()
{
    IOLock* lock = openCloseLock();
    if (!lock)
        return kIOReturnNoMemory;

    IOLockLock(lock);
    if (sPWBDriverService) {
        sPWBDriverOpenCount++;
        IOLockUnlock(lock);
        return kIOReturnSuccess;
    }

    pointFlagsAtNullStates();
    const IOReturn result = connectToService();
    if (result != kIOReturnSuccess) {
        forgetService();
        if (sPWBDriverOpenCount > 0)
            sPWBDriverOpenCount--;
    }
    IOLockUnlock(lock);
    return result;
}

IOReturn PWB_CloseConnection()
{
    IOLock* lock = sPWBDriverOpenCloseMutex;
    if (!lock)
        return kIOReturnError;

    IOReturn result = kIOReturnSuccess;
    IOLockLock(lock);
    if (sPWBDriverOpenCount == 1) {
        // Close sends nothing to the service and does not give the log states back.
        forgetService();
        sPWBDriverOpenCount = 0;
    } else if (sPWBDriverOpenCount > 1) {
        sPWBDriverOpenCount--;
    } else {
        result = kIOReturnError;
    }
    IOLockUnlock(lock);
    return result;
}

} // namespace krel
