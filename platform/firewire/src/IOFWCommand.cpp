#include <IOKit/firewire/IOFWCommand.h>

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/firewire/IOFireWireController.h>
#include <IOKit/firewire/IOFireWireNub.h>

#include <firewire/Bus.h>
#include <kern/Clock.h>

#include <cassert>
#include <optional>

OSDefineMetaClassAndAbstractStructors(IOFWCommand, OSObject)
OSDefineMetaClassAndAbstractStructors(IOFWAsyncCommand, IOFWCommand)

IOReturn IOFWCommand::getStatus() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_status;
}

void IOFWCommand::setTimeout(UInt32 timeoutMicroseconds)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_timeoutMicroseconds = timeoutMicroseconds;
}

UInt32 IOFWCommand::getTimeout() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_timeoutMicroseconds;
}

// Where a synchronous submit waits for the bus. Shared with the bus's completion; `abandoned`
// is set when the bus dropped the completion without calling it (its loop stopped).
struct IOFWAsyncCommand::Waiter {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<fw::TransactionResult> result;
    bool abandoned = false;
};

bool IOFWAsyncCommand::initAsync(IOFireWireNub* device, FWAddress address, IOMemoryDescriptor* buffer,
                                 FWDeviceCallback completion, void* refcon, bool failOnReset)
{
    if (!device || !OSObject::init())
        return false;
    m_status = kIOReturnNotReady;
    device->retain();
    m_device = device;
    m_bus = device->getController()->bus();
    if (buffer) {
        buffer->retain();
        m_buffer = buffer;
    }
    m_address = address;
    m_completion = completion;
    m_refcon = refcon;
    m_failOnReset = failOnReset;
    UInt16 localNodeID = 0;
    device->getNodeIDGeneration(m_createdGeneration, m_createdNodeID, localNodeID);
    return true;
}

void IOFWAsyncCommand::free()
{
    OSSafeReleaseNULL(m_buffer);
    OSSafeReleaseNULL(m_device);
    m_bus.reset();
    IOFWCommand::free();
}

IOByteCount IOFWAsyncCommand::getBytesTransferred() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bytesTransferred;
}

IOReturn IOFWAsyncCommand::resultCode(const fw::TransactionResult& result)
{
    switch (result.status) {
    case fw::TransactionStatus::answered:
        return result.rcode == fw::RCode::complete ? kIOReturnSuccess
                                                   : kIOFireWireResponseBase + static_cast<int>(result.rcode);
    case fw::TransactionStatus::stale_generation:
        return kIOFireWireBusReset;
    case fw::TransactionStatus::timed_out:
        return kIOReturnTimeout;
    case fw::TransactionStatus::bus_closed:
        return kIOReturnOffline;
    }
    return kIOReturnError;
}

IOReturn IOFWAsyncCommand::finish(const fw::TransactionResult& result, bool intoMemory)
{
    IOReturn status = resultCode(result);
    takeResult(result, intoMemory && status == kIOReturnSuccess);
    std::lock_guard<std::mutex> lock(m_lock);
    m_bytesTransferred = status == kIOReturnSuccess ? (result.data.empty() && m_buffer ? m_buffer->getLength()
                                                                                        : result.data.size())
                                                    : 0;
    m_status = status;
    m_inProgress = false;
    return status;
}

IOReturn IOFWAsyncCommand::submit(bool)
{
    fw::TransactionRequest request;
    UInt32 timeoutMicroseconds = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_inProgress)
            return kIOReturnBusy;
        timeoutMicroseconds = m_timeoutMicroseconds;
    }
    if (IOReturn built = buildRequest(request); built != kIOReturnSuccess) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_status = built;
        return built;
    }

    UInt32 generation = m_createdGeneration;
    UInt16 nodeID = m_createdNodeID;
    if (!m_failOnReset) {
        // Follows the node: its id in the generation the family has processed last.
        UInt16 localNodeID = 0;
        m_device->getNodeIDGeneration(generation, nodeID, localNodeID);
    }
    request.node_id = nodeID;
    request.generation = generation;
    request.offset = fw::make_offset(m_address.addressHi, m_address.addressLo);
    // A limit of 0 would end the command before the node could answer; take the smallest one.
    uint64_t limit_ns = timeoutMicroseconds > 0 ? uint64_t(timeoutMicroseconds) * 1000 : 1;
    request.time_limit_ns = limit_ns;

    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_inProgress = true;
        m_status = kIOReturnBusy;
    }

    if (m_completion) {
        retain();   // until the completion has run
        m_bus->submit(std::move(request), [this](fw::TransactionResult result) {
            IOReturn status = finish(result, true);
            m_completion(m_refcon, status, m_device, this);
            release();
        });
        return kIOReturnSuccess;
    }

    // Synchronous. On the bus thread the answer could never arrive: a programmer error.
    assert(!m_bus->loop().on_loop_thread());
    if (m_bus->loop().on_loop_thread()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_inProgress = false;
        m_status = kIOReturnNotPermitted;
        return m_status;
    }
    // The time limit runs on the bus, from when the bus sends the request (Bus::wait_for_answer):
    // the bus always answers, with the response or with its own time-out. Ending the command at a
    // limit counted here from the submit would also count the time the request waits for the bus
    // thread, and a stepped bus clock may run far past it before that thread gets to the request.
    auto waiter = std::make_shared<Waiter>();
    // Held by the completion handed to the bus only: when the bus drops that unanswered, the
    // waiter is told instead of waiting for ever.
    std::shared_ptr<void> dropped(nullptr, [waiter](void*) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->abandoned = true;
        waiter->answered.notify_all();
    });
    m_bus->submit(std::move(request), [waiter, dropped](fw::TransactionResult result) {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        waiter->result = std::move(result);
        waiter->answered.notify_all();
    });
    dropped.reset();
    std::unique_lock<std::mutex> lock(waiter->mutex);
    const auto done = [&] { return waiter->result.has_value() || waiter->abandoned; };
    // Waits on the kernel clock up to the limit (a stepped clock sees the caller waiting), then on
    // for the bus's own answer, which its time-out brings once the bus has sent the request.
    kern::wait_until(lock, waiter->answered, kern::deadline_after(limit_ns), done);
    waiter->answered.wait(lock, done);
    if (waiter->result) {
        fw::TransactionResult result = std::move(*waiter->result);
        lock.unlock();
        return finish(result, true);
    }
    lock.unlock();
    // The bus's loop stopped with the request still in hand.
    fw::TransactionResult closed;
    closed.status = fw::TransactionStatus::bus_closed;
    return finish(closed, false);
}

// ---- read -------------------------------------------------------------------------------------

OSDefineMetaClassAndStructors(IOFWReadCommand, IOFWAsyncCommand)

bool IOFWReadCommand::initAll(IOFireWireNub* device, FWAddress address, IOMemoryDescriptor* buffer,
                              FWDeviceCallback completion, void* refcon, bool failOnReset)
{
    return buffer && initAsync(device, address, buffer, completion, refcon, failOnReset);
}

IOReturn IOFWReadCommand::buildRequest(fw::TransactionRequest& request)
{
    request.kind = fw::TransactionKind::read_block;
    request.read_length = m_buffer->getLength();
    return kIOReturnSuccess;
}

void IOFWReadCommand::takeResult(const fw::TransactionResult& result, bool intoMemory)
{
    if (intoMemory)
        m_buffer->writeBytes(0, result.data.data(), result.data.size());
}

// ---- write ------------------------------------------------------------------------------------

OSDefineMetaClassAndStructors(IOFWWriteCommand, IOFWAsyncCommand)

bool IOFWWriteCommand::initAll(IOFireWireNub* device, FWAddress address, IOMemoryDescriptor* buffer,
                               FWDeviceCallback completion, void* refcon, bool failOnReset)
{
    return buffer && initAsync(device, address, buffer, completion, refcon, failOnReset);
}

IOReturn IOFWWriteCommand::buildRequest(fw::TransactionRequest& request)
{
    request.kind = fw::TransactionKind::write_block;
    request.data.resize(m_buffer->getLength());
    m_buffer->readBytes(0, request.data.data(), request.data.size());
    return kIOReturnSuccess;
}

void IOFWWriteCommand::takeResult(const fw::TransactionResult&, bool)
{
}

// ---- compare-and-swap -------------------------------------------------------------------------

OSDefineMetaClassAndStructors(IOFWCompareAndSwapCommand, IOFWAsyncCommand)

namespace {

// A quadlet held in bus byte order, as the caller's arrays hold it, to and from host order.
UInt32 busToHost(UInt32 quadlet)
{
    const auto* bytes = reinterpret_cast<const UInt8*>(&quadlet);
    return UInt32(bytes[0]) << 24 | UInt32(bytes[1]) << 16 | UInt32(bytes[2]) << 8 | bytes[3];
}

UInt32 hostToBus(UInt32 value)
{
    UInt32 quadlet = 0;
    auto* bytes = reinterpret_cast<UInt8*>(&quadlet);
    bytes[0] = UInt8(value >> 24);
    bytes[1] = UInt8(value >> 16);
    bytes[2] = UInt8(value >> 8);
    bytes[3] = UInt8(value);
    return quadlet;
}

} // namespace

bool IOFWCompareAndSwapCommand::initAll(IOFireWireNub* device, FWAddress address, const UInt32* compareValue,
                                        const UInt32* newValue, int size, FWDeviceCallback completion, void* refcon,
                                        bool failOnReset)
{
    if (!compareValue || !newValue || size < 1 || size > 2)
        return false;
    if (!initAsync(device, address, nullptr, completion, refcon, failOnReset))
        return false;
    m_size = size;
    for (int i = 0; i < size; ++i) {
        m_compare[i] = compareValue[i];
        m_new[i] = newValue[i];
    }
    return true;
}

IOReturn IOFWCompareAndSwapCommand::buildRequest(fw::TransactionRequest& request)
{
    // The nodes on this bus lock 64 bits at a time; a 32-bit lock has nowhere to go.
    if (m_size != 2)
        return kIOReturnUnsupported;
    request.kind = fw::TransactionKind::compare_swap64;
    request.compare_value = uint64_t(busToHost(m_compare[0])) << 32 | busToHost(m_compare[1]);
    request.new_value = uint64_t(busToHost(m_new[0])) << 32 | busToHost(m_new[1]);
    std::lock_guard<std::mutex> lock(m_lock);
    m_answered = false;
    return kIOReturnSuccess;
}

void IOFWCompareAndSwapCommand::takeResult(const fw::TransactionResult& result, bool intoMemory)
{
    if (!intoMemory)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_old[0] = hostToBus(UInt32(result.old_value >> 32));
    m_old[1] = hostToBus(UInt32(result.old_value));
    m_answered = true;
}

bool IOFWCompareAndSwapCommand::locked(UInt32* oldValue)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_answered)
        return false;
    if (oldValue)
        for (int i = 0; i < m_size; ++i)
            oldValue[i] = m_old[i];
    for (int i = 0; i < m_size; ++i)
        if (m_old[i] != m_compare[i])
            return false;
    return true;
}
