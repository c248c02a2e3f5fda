/*
 * Serves one process's connection to the log service. start casts the provider to the service,
 * retains it and counts the connection as open. clientClose and free each decrement that count at
 * most once between them, and free drops the retain. externalMethod sends two selectors through
 * fixed dispatch entries to static handlers, which forward to the service's private helpers.
 * clientMemoryForType wraps a channel's state in a read-only descriptor.
 */
#include "PWBDriverLogUserClient.h"

#include "logservice/PWBDriverLogService.h"

#include <IOKit/IOMemoryDescriptor.h>

#include <cstring>

namespace zelk::sim {

OSDefineMetaClassAndStructors(PWBDriverLogUserClient, IOUserClient)

bool PWBDriverLogUserClient::initWithTask(task_t owningTask, void* securityID, UInt32 type)
{
    // Only connection type 0 is accepted, matching newUserClient's check.
    if (type != log_wire::kUserClientType)
        return false;
    return IOUserClient::initWithTask(owningTask, securityID, type);
}

bool PWBDriverLogUserClient::start(IOService* provider)
{
    auto* service = OSDynamicCast(PWBDriverLogService, provider);
    // A provider that is not this service fails start, so m_service is never set to anything else.
    if (!service || !IOUserClient::start(provider))
        return false;
    service->retain();
    m_service = service;
    m_service->userClientOpened();
    return true;
}

IOReturn PWBDriverLogUserClient::clientClose()
{
    // Once, whether the process closed the connection or died.
    if (!m_closed && m_service) {
        m_closed = true;
        m_service->userClientClosed();
    }
    terminate();
    return kIOReturnSuccess;
}

void PWBDriverLogUserClient::free()
{
    if (m_service) {
        // A client freed without ever being closed still gives back its open count here.
        if (!m_closed)
            m_service->userClientClosed();
        m_service->release();
        m_service = nullptr;
    }
    IOUserClient::free();
}

IOReturn PWBDriverLogUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                                IOExternalMethodDispatch*, OSObject*, void* reference)
{
    // The base class checks the caller's scalar counts and structure sizes against these entries
    // before a handler runs: no input and 16 bytes out for version, one Message in and 4 bytes out
    // for message.
    static IOExternalMethodDispatch version = { &PWBDriverLogUserClient::answerVersion, 0, 0, 0,
                                                log_wire::kVersionReplyBytes };
    static IOExternalMethodDispatch message = { &PWBDriverLogUserClient::postMessage, 0, sizeof(log_wire::Message), 0,
                                                log_wire::kMessageReplyBytes };
    switch (selector) {
    case log_wire::kMethodVersion:
        return IOUserClient::externalMethod(selector, arguments, &version, this, reference);
    case log_wire::kMethodMessage:
        return IOUserClient::externalMethod(selector, arguments, &message, this, reference);
    default:
        // Any selector other than the two is refused before dispatch.
        return kIOReturnBadArgument;
    }
}

IOReturn PWBDriverLogUserClient::answerVersion(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    auto* self = static_cast<PWBDriverLogUserClient*>(target);
    uint32_t reply[log_wire::kVersionReplyBytes / sizeof(uint32_t)] {};
    // Only the first reply word is set; the rest stay zero, and a failure leaves the output
    // untouched.
    const IOReturn result = self->m_service->versionReply(reply[0]);
    if (result != kIOReturnSuccess)
        return result;
    std::memcpy(arguments->structureOutput, reply, sizeof reply);
    return kIOReturnSuccess;
}

IOReturn PWBDriverLogUserClient::postMessage(OSObject* target, void*, IOExternalMethodArguments* arguments)
{
    auto* self = static_cast<PWBDriverLogUserClient*>(target);
    log_wire::Message message;
    std::memcpy(&message, arguments->structureInput, sizeof message); // the wire keeps no alignment
    const IOReturn result = self->m_service->postUserMessage(message);
    if (result != kIOReturnSuccess)
        return result;
    // The reply word is 0 on success; on failure the output is left as it was.
    std::memset(arguments->structureOutput, 0, log_wire::kMessageReplyBytes);
    return kIOReturnSuccess;
}

IOReturn PWBDriverLogUserClient::clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory)
{
    if (!options || !memory)
        return kIOReturnBadArgument;
    *memory = nullptr;
    void* state = nullptr;
    IOByteCount length = 0;
    // The service picks the state and its length and applies its options; its error code comes
    // back unchanged.
    if (IOReturn result = m_service->lendStateForMemoryType(type, state, length); result != kIOReturnSuccess)
        return result;
    *memory = IOMemoryDescriptor::withAddress(state, length, kIODirectionIn);
    if (!*memory)
        return kIOReturnNoMemory;
    *options |= kIOMapReadOnly;
    return kIOReturnSuccess;
}

} // namespace zelk::sim
