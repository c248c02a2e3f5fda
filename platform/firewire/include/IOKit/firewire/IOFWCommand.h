#pragma once
// Asynchronous commands to one node: block read, block write and 64-bit compare-and-swap.
//
// submit() without a completion is synchronous: the caller (typically a driver's work loop)
// blocks until the node answers or the command's time limit passes on the kernel clock. With a
// completion, submit() returns kIOReturnSuccess at once and the completion runs later on the bus
// thread, exactly once; it must not block.
//
// Results: kIOReturnSuccess when the node answered "complete"; kIOFireWireResponseBase + rcode for
// any other response code; kIOReturnTimeout when no answer came within the time limit (a missing
// or unplugged node, a node that does not answer); kIOFireWireBusReset when the command's
// generation has passed; kIOReturnOffline when the bus has been shut down.
//
// Memory is raw bus bytes: a quadlet in a descriptor is big-endian, as on the wire.

#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <firewire/Transaction.h>

#include <condition_variable>
#include <memory>
#include <mutex>

class IOFWCommand;
class IOFireWireNub;
class IOMemoryDescriptor;

namespace fw {
class Bus;
}

// A command's completion: refcon as given, the result, the nub and the command.
typedef void (*FWDeviceCallback)(void* refcon, IOReturn status, IOFireWireNub* device, IOFWCommand* fwCmd);

class IOFWCommand : public OSObject {
    OSDeclareAbstractStructors(IOFWCommand);

public:
    // See the header comment. kIOReturnBusy while the command is still in progress.
    virtual IOReturn submit(bool queue = false) = 0;
    // The last result; kIOReturnBusy while in progress, kIOReturnNotReady before the first submit.
    IOReturn getStatus() const;
    // The time limit in microseconds (default 1 s).
    void setTimeout(UInt32 timeoutMicroseconds);
    UInt32 getTimeout() const;

protected:
    mutable std::mutex m_lock;
    IOReturn m_status = 0;   // set to kIOReturnNotReady by init()
    UInt32 m_timeoutMicroseconds = 1000000;
};

// What the asynchronous commands share: the node, the address, the memory and how to finish.
class IOFWAsyncCommand : public IOFWCommand {
    OSDeclareAbstractStructors(IOFWAsyncCommand);

public:
    IOReturn submit(bool queue = false) override;

    FWAddress getAddress() const { return m_address; }
    IOFireWireNub* getDevice() const { return m_device; }
    // Bytes moved by the last completed read or write.
    IOByteCount getBytesTransferred() const;

protected:
    bool initAsync(IOFireWireNub* device, FWAddress address, IOMemoryDescriptor* buffer,
                   FWDeviceCallback completion, void* refcon, bool failOnReset);
    void free() override;

    // The request for the bus (node, generation and time limit are filled in by submit()).
    // kIOReturnSuccess or the reason the command cannot be sent.
    virtual IOReturn buildRequest(fw::TransactionRequest& request) = 0;
    // Takes what the node answered. `intoMemory` is false when the memory may no longer be
    // touched (a synchronous caller that has already given up).
    virtual void takeResult(const fw::TransactionResult& result, bool intoMemory) = 0;

    IOMemoryDescriptor* m_buffer = nullptr;   // retained; may be null for compare-and-swap

private:
    struct Waiter;
    IOReturn finish(const fw::TransactionResult& result, bool intoMemory);
    static IOReturn resultCode(const fw::TransactionResult& result);

    IOFireWireNub* m_device = nullptr;   // retained
    std::shared_ptr<fw::Bus> m_bus;
    FWAddress m_address;
    FWDeviceCallback m_completion = nullptr;
    void* m_refcon = nullptr;
    bool m_failOnReset = false;
    UInt32 m_createdGeneration = 0;
    UInt16 m_createdNodeID = 0;
    bool m_inProgress = false;
    IOByteCount m_bytesTransferred = 0;
};

class IOFWReadCommand : public IOFWAsyncCommand {
    OSDeclareDefaultStructors(IOFWReadCommand);

public:
    // Family: see IOFireWireNub::createReadCommand.
    bool initAll(IOFireWireNub* device, FWAddress address, IOMemoryDescriptor* buffer, FWDeviceCallback completion,
                 void* refcon, bool failOnReset);

protected:
    IOReturn buildRequest(fw::TransactionRequest& request) override;
    void takeResult(const fw::TransactionResult& result, bool intoMemory) override;
};

class IOFWWriteCommand : public IOFWAsyncCommand {
    OSDeclareDefaultStructors(IOFWWriteCommand);

public:
    bool initAll(IOFireWireNub* device, FWAddress address, IOMemoryDescriptor* buffer, FWDeviceCallback completion,
                 void* refcon, bool failOnReset);

protected:
    IOReturn buildRequest(fw::TransactionRequest& request) override;
    void takeResult(const fw::TransactionResult& result, bool intoMemory) override;
};

// Compare-and-swap of `size` quadlets; the bus carries the 64-bit form (size 2). The node always
// returns its old value; locked() tells whether the swap happened, which the caller must check:
// a completed command only means the node answered.
class IOFWCompareAndSwapCommand : public IOFWAsyncCommand {
    OSDeclareDefaultStructors(IOFWCompareAndSwapCommand);

public:
    bool initAll(IOFireWireNub* device, FWAddress address, const UInt32* compareValue, const UInt32* newValue,
                 int size, FWDeviceCallback completion, void* refcon, bool failOnReset);

    // After a successful submit: true when the old value equalled the compare value (the swap
    // took place). `oldValue`, when given, receives the old value as `size` quadlets in bus
    // byte order. False, with nothing written, before a successful completion.
    bool locked(UInt32* oldValue);

protected:
    IOReturn buildRequest(fw::TransactionRequest& request) override;
    void takeResult(const fw::TransactionResult& result, bool intoMemory) override;

private:
    int m_size = 0;
    UInt32 m_compare[2] = {};
    UInt32 m_new[2] = {};
    UInt32 m_old[2] = {};
    bool m_answered = false;
};
