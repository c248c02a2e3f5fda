/*
 * Implements the log service. create runs initWithOptions, which builds both channels, and
 * registers the service only if that succeeds. Kernel requests arrive through message and go to
 * answer or answerLogState, which read and write through raw addresses in the request block.
 * newUserClient builds and starts connection objects. The private helpers serve those connections,
 * all reading the same options and channels. The options can bend replies to bad versions, errors
 * or null addresses.
 */
#include "logservice/PWBDriverLogService.h"

#include "PWBDriverLogUserClient.h"

#include <IOKit/IOLib.h>

#include <cassert>
#include <cstring>

namespace zelk::sim {

OSDefineMetaClassAndStructors(PWBDriverLogService, IOService)

namespace {

constexpr uint32_t kDefaultRingEntries = 1024;
constexpr uint32_t kVersionReplyBytes = 16;

template <class T>
T* address_of(uint64_t address)
{
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

} // namespace

// Registration comes last, so clients can only find a service whose channels already exist; a
// failed init releases the sole reference.
PWBDriverLogService* PWBDriverLogService::create(const LogServiceOptions& options)
{
    PWBDriverLogService* service = OSTypeAlloc(PWBDriverLogService);
    if (!service)
        return nullptr;
    if (!service->initWithOptions(options)) {
        service->release();
        return nullptr;
    }
    service->registerService();
    return service;
}

bool PWBDriverLogService::initWithOptions(const LogServiceOptions& options)
{
    if (!IOService::init())
        return false;
    m_options = options;
    // A zero ring size means the default, so the power-of-two assert below never sees 0.
    const uint32_t entries = options.ring_entries ? options.ring_entries : kDefaultRingEntries;
    assert((entries & (entries - 1)) == 0);
    m_standard = std::make_unique<LogChannel>(log_wire::kTagStd, entries);
    m_realtime = std::make_unique<LogChannel>(log_wire::kTagRlt, entries);
    return true;
}

void PWBDriverLogService::free()
{
    // The channels, and with them the pageable state records, go before the base class frees the
    // object.
    m_standard.reset();
    m_realtime.reset();
    IOService::free();
}

LogChannel* PWBDriverLogService::channel(uint32_t tag)
{
    if (tag == log_wire::kTagStd)
        return m_standard.get();
    if (tag == log_wire::kTagRlt)
        return m_realtime.get();
    return nullptr;
}

IOReturn PWBDriverLogService::message(UInt32 type, IOService* provider, void* argument)
{
    // Other message types go to IOService unchanged.
    if (type != log_wire::kServiceMessageType)
        return IOService::message(type, provider, argument);
    // Counted before any check, so requests with a null argument or a bad version still count.
    m_requests++;
    if (!argument)
        return kIOReturnBadArgument;
    return answer(*static_cast<const log_wire::Request*>(argument));
}

IOReturn PWBDriverLogService::answer(const log_wire::Request& request)
{
    // Every request must carry the protocol version, whatever it asks for.
    if (request.version != log_wire::kProtocolVersion)
        return kIOReturnBadArgument;

    switch (request.request) {
    case log_wire::kRequestVersion: {
        if (m_options.fail_version_request)
            return kIOReturnError;
        if (!request.output || request.output_length < kVersionReplyBytes)
            return kIOReturnBadArgument;
        uint32_t reply[kVersionReplyBytes / sizeof(uint32_t)] {};
        // A nonzero protocol_version_reply option overrides the real version.
        reply[0] = m_options.protocol_version_reply ? m_options.protocol_version_reply : log_wire::kProtocolVersion;
        // The reply is written through the caller's raw output address, whose length was checked
        // above.
        std::memcpy(address_of<void>(request.output), reply, sizeof reply);
        return kIOReturnSuccess;
    }
    case log_wire::kRequestLogState:
        return answerLogState(request);
    default:
        return kIOReturnUnsupported;
    }
}

IOReturn PWBDriverLogService::answerLogState(const log_wire::Request& request)
{
    if (!request.input || request.input_length < sizeof(uint32_t) || !request.output
        || request.output_length < sizeof(uint64_t))
        return kIOReturnBadArgument;

    uint32_t tag;
    // memcpy reads the tag without assuming the input address is aligned.
    std::memcpy(&tag, address_of<const void>(request.input), sizeof tag);
    LogChannel* lent = channel(tag);
    if (!lent)
        return kIOReturnBadArgument;
    // An unknown tag has already failed with kIOReturnBadArgument, so the refusal option applies
    // only to the two real tags.
    if (m_options.refuse_log_state_tag == tag)
        return kIOReturnError;

    // The null_log_state_tag option answers success with address 0 instead of the state's address.
    const uint64_t address = m_options.null_log_state_tag == tag ? 0 : reinterpret_cast<uintptr_t>(lent->state());
    std::memcpy(address_of<void>(request.output), &address, sizeof address);
    return kIOReturnSuccess;
}

IOReturn PWBDriverLogService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                           IOUserClient** handler)
{
    // *handler is cleared before any other check, so every later failure leaves the caller holding
    // null.
    if (!handler)
        return kIOReturnBadArgument;
    *handler = nullptr;
    if (isInactive())
        return kIOReturnNotAttached;
    if (type != log_wire::kUserClientType)
        return kIOReturnBadArgument;

    PWBDriverLogUserClient* client = OSTypeAlloc(PWBDriverLogUserClient);
    if (!client)
        return kIOReturnNoMemory;
    // Each failure undoes exactly the steps that succeeded: release alone, or detach and then
    // release once attach has happened.
    if (!client->initWithTask(owningTask, securityID, type, properties)) {
        client->release();
        return kIOReturnBadArgument;
    }
    if (!client->attach(this)) {
        client->release();
        return kIOReturnNotAttached;
    }
    if (!client->start(this)) {
        client->detach(this);
        client->release();
        return kIOReturnError;
    }
    *handler = client; // the creation reference goes to the caller
    return kIOReturnSuccess;
}

IOReturn PWBDriverLogService::versionReply(uint32_t& version) const
{
    if (m_options.fail_version_request)
        return kIOReturnNotReady;
    version = m_options.protocol_version_reply ? m_options.protocol_version_reply : log_wire::kProtocolVersion;
    return kIOReturnSuccess;
}

IOReturn PWBDriverLogService::postUserMessage(const log_wire::Message& message)
{
    LogChannel* target = channel(message.tag);
    if (!target)
        return kIOReturnBadArgument;
    // A category of 0 marks an entry still being written; the reader would wait on it for ever.
    if (message.category == 0)
        return kIOReturnBadArgument;

    // Uptime in absolute-time units is converted to nanoseconds for the entry's time.
    uint64_t now = 0;
    uint64_t nanoseconds = 0;
    clock_get_uptime(&now);
    absolutetime_to_nanoseconds(now, &nanoseconds);
    // The countdown's end on either channel freezes both channels.
    if (target->write_entry(message.category, message.message_id, nanoseconds, message.args)) {
        // The end of a trigger countdown freezes both channels, the real-time one first, as a
        // kernel client's writer does.
        m_realtime->freeze();
        m_standard->freeze();
    }
    return kIOReturnSuccess;
}

IOReturn PWBDriverLogService::lendStateForMemoryType(uint32_t type, void*& state, IOByteCount& length)
{
    uint32_t tag = 0;
    if (type == log_wire::kMemoryTypeStd)
        tag = log_wire::kTagStd;
    else if (type == log_wire::kMemoryTypeRlt)
        tag = log_wire::kTagRlt;
    else
        return kIOReturnNoMemory;
    if (m_options.refuse_log_state_tag == tag)
        return kIOReturnError;

    // Both tags chosen above always have a channel, so the lookup cannot return null here.
    state = channel(tag)->state();
    length = sizeof(log_wire::ChannelState);
    // A smaller map size shortens the view: 80 bytes ends just before write_count. Values of 0 or
    // above 96 map the whole record.
    if (m_options.log_state_map_bytes != 0 && m_options.log_state_map_bytes < length)
        length = m_options.log_state_map_bytes;
    return kIOReturnSuccess;
}

} // namespace zelk::sim
