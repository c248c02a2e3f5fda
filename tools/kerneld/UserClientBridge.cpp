/*
 * Answers one process's IOKit-wire requests against the in-process registry and drivers. handle
 * decodes each message, calls the matching method and sends its result through the BridgeOutbox; a
 * malformed or unknown request shuts the channel. The process sees only numeric ids: each service
 * is retained once per id and counted per send until the process releases it, while user clients,
 * notification ports and matching notifiers are owned in maps by id. The service maps sit under
 * m_lock because on_matching reaches them from the registry thread too; close tears everything
 * down in order, and requests after it are ignored.
 */
#include "UserClientBridge.h"

#include "BridgePort.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <kern/SharedMemory.h>
#include <kern/Task.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <zelk/files/GuardedFile.h>
#include <string>
#include <sys/socket.h>

namespace kerneld {

namespace {

// The process at the other end of the socket, for its kern::Task.
kern::Task* task_of_peer(int fd)
{
    // SO_PEERCRED gives the connecting process's pid; when the query fails pid stays 0, no /proc
    // name is read and the task is created with pid 0 and an empty name.
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    pid_t pid = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        pid = credentials.pid;
    const std::string name = pid > 0 ? zelk::files::read_fact("/proc/" + std::to_string(pid) + "/comm") : std::string();
    return kern::Task::create(pid, name.c_str());
}

// A matching dictionary for the wire's terms, retained for the caller.
OSDictionary* matching_dictionary(const iokit_wire::Matching& matching)
{
    // A GUID term adds a property-match dictionary holding "GUID" as a 64-bit number; setObject
    // retains what it stores, so the local references are dropped right after.
    OSDictionary* table = IOService::serviceMatching(matching.class_name.c_str());
    if (table && matching.has_guid) {
        OSDictionary* properties = OSDictionary::withCapacity(1);
        OSNumber* guid = OSNumber::withNumber(matching.guid, 64);
        properties->setObject("GUID", guid);
        table->setObject(kIOPropertyMatchKey, properties);
        guid->release();
        properties->release();
    }
    return table;
}

const char* notification_type(iokit_wire::NotificationType type)
{
    switch (type) {
    case iokit_wire::NotificationType::Publish:
        return kIOPublishNotification;
    case iokit_wire::NotificationType::FirstPublish:
        return kIOFirstPublishNotification;
    case iokit_wire::NotificationType::Terminated:
        return kIOTerminatedNotification;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

} // namespace

// The outbox is shared because port_for hands it to every notification port; the task is taken
// from the socket's peer once, here.
UserClientBridge::UserClientBridge(ipc::Channel& channel)
    : m_channel(channel)
    , m_outbox(std::make_shared<BridgeOutbox>(channel))
    , m_task(task_of_peer(channel.fd()))
{
}

UserClientBridge::~UserClientBridge()
{
    close();
}

void UserClientBridge::handle(const ipc::Message& message)
{
    // After close, messages still queued are dropped without a reply.
    if (m_closed)
        return;
    ipc::BodyReader reader(message.body);
    uint32_t request_id = 0;
    // Every request starts with its id, echoed in the reply; a body too short for it fails through
    // the `ok &&` in each case.
    bool ok = reader.get(request_id);
    // Each case decodes its request; a malformed one leaves `ok` false.
    switch (message.kind) {
    case iokit_wire::kGetMatchingServices: {
        iokit_wire::GetMatchingServices request;
        iokit_wire::ServicesReply reply;
        // A reply is sent only when the body decoded; a failing method still replies with its
        // IOReturn code.
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            IOReturn result = get_matching_services(request, reply);
            m_outbox->reply(iokit_wire::encode_reply(request_id, result, reply));
        }
        break;
    }
    case iokit_wire::kServiceOpen: {
        iokit_wire::ServiceOpen request;
        iokit_wire::OpenReply reply;
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            IOReturn result = service_open(request, reply);
            m_outbox->reply(iokit_wire::encode_reply(request_id, result, reply));
        }
        break;
    }
    case iokit_wire::kServiceClose: {
        iokit_wire::ServiceClose request;
        if ((ok = ok && iokit_wire::decode(reader, request)))
            m_outbox->reply(iokit_wire::encode_reply(request_id, service_close(request)));
        break;
    }
    case iokit_wire::kCallMethod: {
        iokit_wire::CallMethod request;
        iokit_wire::CallReply reply;
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            IOReturn result = call_method(request, reply);
            m_outbox->reply(iokit_wire::encode_reply(request_id, result, reply));
        }
        break;
    }
    case iokit_wire::kSetNotificationPort: {
        iokit_wire::SetNotificationPort request;
        if ((ok = ok && iokit_wire::decode(reader, request)))
            m_outbox->reply(iokit_wire::encode_reply(request_id, set_notification_port(request)));
        break;
    }
    case iokit_wire::kMapMemory: {
        iokit_wire::MapMemory request;
        iokit_wire::MapReply reply;
        ipc::Message with_fd;
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            IOReturn result = map_memory(request, reply, with_fd);
            ipc::Message message = iokit_wire::encode_reply(request_id, result, reply);
            // encode_reply builds a new message, so the descriptor map_memory put in with_fd is
            // moved across; on an error with_fd holds none.
            message.fds = std::move(with_fd.fds);
            m_outbox->reply(std::move(message));
        }
        break;
    }
    case iokit_wire::kAddMatchingNotification: {
        iokit_wire::AddMatchingNotification request;
        iokit_wire::ServicesReply reply;
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            IOReturn result = add_matching_notification(request, reply);
            m_outbox->reply(iokit_wire::encode_reply(request_id, result, reply));
        }
        break;
    }
    case iokit_wire::kRemoveMatchingNotification: {
        iokit_wire::RemoveMatchingNotification request;
        if ((ok = ok && iokit_wire::decode(reader, request)))
            m_outbox->reply(iokit_wire::encode_reply(request_id, remove_matching_notification(request)));
        break;
    }
    case iokit_wire::kObjectRelease: {
        iokit_wire::ObjectRelease request;
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            // Releasing always answers success, even for an unknown id.
            object_release(request);
            m_outbox->reply(iokit_wire::encode_reply(request_id, kIOReturnSuccess));
        }
        break;
    }
    case iokit_wire::kServiceGetProperty: {
        iokit_wire::ServiceGetProperty request;
        iokit_wire::PropertyReply reply;
        if ((ok = ok && iokit_wire::decode(reader, request))) {
            IOReturn result = service_get_property(request, reply);
            m_outbox->reply(iokit_wire::encode_reply(request_id, result, reply));
        }
        break;
    }
    default:
        ok = false;
        break;
    }
    if (!ok) {
        // A peer that sends what no user-side library sends is broken or hostile.
        m_channel.shutdown();
    }
}

//==== Services

uint32_t UserClientBridge::send_service_locked(IOService* service)
{
    // Caller holds m_lock. A known service keeps its id and counts one more send; a new one is
    // retained once and gets the next id. Example: sent by a match and then by a notification, its
    // entry holds sent 2 and needs releases totalling 2.
    auto it = m_service_ids.find(service);
    if (it != m_service_ids.end()) {
        ++m_services[it->second].sent;
        return it->second;
    }
    uint32_t id = m_next_service++;
    service->retain();
    m_services[id] = ServiceEntry { service, 1 };
    m_service_ids[service] = id;
    return id;
}

IOService* UserClientBridge::service_of(uint32_t id)
{
    // The pointer is not retained; it relies on the retain its entry holds.
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_services.find(id);
    return it == m_services.end() ? nullptr : it->second.service;
}

IOReturn UserClientBridge::get_matching_services(const iokit_wire::GetMatchingServices& request,
                                                 iokit_wire::ServicesReply& reply)
{
    OSDictionary* matching = matching_dictionary(request.matching);
    if (!matching)
        return kIOReturnNoMemory;
    // getMatchingServices does not consume the dictionary, so it is released here; a null iterator
    // answers success with an empty list.
    OSIterator* services = IOService::getMatchingServices(matching);
    matching->release();
    if (!services)
        return kIOReturnSuccess;
    std::lock_guard<std::mutex> guard(m_lock);
    // The iterator is drained to its end; non-services, inactive services and any past
    // kMaxServices are skipped, so the reply never exceeds kMaxServices ids.
    while (OSObject* object = services->getNextObject()) {
        IOService* service = OSDynamicCast(IOService, object);
        // A terminated service has left matching, even while it is still being torn down.
        if (!service || service->isInactive() || reply.services.size() >= iokit_wire::kMaxServices)
            continue;
        reply.services.push_back(send_service_locked(service));
    }
    services->release();
    return kIOReturnSuccess;
}

void UserClientBridge::object_release(const iokit_wire::ObjectRelease& request)
{
    IOService* released = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_services.find(request.service);
        if (it == m_services.end())
            return;
        // Receptions still in flight keep the id.
        it->second.sent -= std::min(it->second.sent, request.count);
        // The min clamps the count, so a release larger than the sends leaves 0 instead of
        // wrapping; only at 0 is the id dropped.
        if (it->second.sent > 0)
            return;
        released = it->second.service;
        m_service_ids.erase(released);
        m_services.erase(it);
    }
    // The service's own release runs after m_lock is let go.
    released->release();
}

IOReturn UserClientBridge::service_get_property(const iokit_wire::ServiceGetProperty& request,
                                                iokit_wire::PropertyReply& reply)
{
    IOService* service = service_of(request.service);
    if (!service)
        return kIOReturnBadArgument;
    // copyProperty hands back a retained object, released below whatever its type.
    OSObject* value = service->copyProperty(request.key.c_str());
    if (!value)
        return kIOReturnNotFound;
    if (OSNumber* number = OSDynamicCast(OSNumber, value)) {
        reply.type = iokit_wire::PropertyType::Number;
        // Numbers go out as unsigned 64-bit, whatever width the property has.
        reply.number = number->unsigned64BitValue();
    } else if (OSString* text = OSDynamicCast(OSString, value);
               text && text->getLength() <= iokit_wire::kMaxStringValueBytes) {
        reply.type = iokit_wire::PropertyType::String;
        reply.text = text->getCStringNoCopy();
    }
    value->release();
    // Other types, and strings longer than kMaxStringValueBytes, set no type and answer
    // kIOReturnUnsupported.
    return reply.type == iokit_wire::PropertyType::None ? kIOReturnUnsupported : kIOReturnSuccess;
}

//==== User clients

IOUserClient* UserClientBridge::connection_of(uint32_t id)
{
    auto it = m_connections.find(id);
    return it == m_connections.end() ? nullptr : it->second;
}

IOReturn UserClientBridge::service_open(const iokit_wire::ServiceOpen& request, iokit_wire::OpenReply& reply)
{
    IOService* service = service_of(request.service);
    if (!service)
        return kIOReturnBadArgument;
    // The connection cap is checked before the driver is asked for a user client.
    if (m_connections.size() >= kMaxConnections)
        return kIOReturnNoResources;
    IOUserClient* client = nullptr;
    IOReturn result = service->newUserClient(m_task, nullptr, request.type, nullptr, &client);
    if (result != kIOReturnSuccess)
        return result;
    if (!client)
        return kIOReturnError;
    reply.connection = m_next_connection++;
    // m_connections owns the client reference newUserClient returned; service_close or close gives
    // it back.
    m_connections[reply.connection] = client;
    return kIOReturnSuccess;
}

IOReturn UserClientBridge::service_close(const iokit_wire::ServiceClose& request)
{
    IOUserClient* client = connection_of(request.connection);
    if (!client)
        return kIOReturnBadArgument;
    // The id is removed before clientClose, so it cannot be used again whatever the driver
    // answers.
    m_connections.erase(request.connection);
    // The result is the driver's business; the connection is gone for the process either way.
    client->clientClose();
    client->release();
    return kIOReturnSuccess;
}

IOReturn UserClientBridge::call_method(const iokit_wire::CallMethod& request, iokit_wire::CallReply& reply)
{
    IOUserClient* client = connection_of(request.connection);
    if (!client)
        return kIOReturnBadArgument;
    // The wire has bounded every count and size; outputs start zeroed, so a driver that writes
    // less than it says never leaks this process's memory.
    std::vector<uint64_t> scalar_output(request.scalar_output_count, 0);
    std::vector<uint8_t> structure_output(request.structure_output_size, 0);

    IOExternalMethodArguments arguments {};
    arguments.version = kIOExternalMethodArgumentsCurrentVersion;
    arguments.selector = request.selector;
    arguments.scalarInput = request.scalar_input.data();
    arguments.scalarInputCount = uint32_t(request.scalar_input.size());
    // Empty inputs and outputs reach the driver as null pointers, not as pointers into empty
    // vectors.
    arguments.structureInput = request.structure_input.empty() ? nullptr : request.structure_input.data();
    arguments.structureInputSize = uint32_t(request.structure_input.size());
    arguments.scalarOutput = scalar_output.data();
    arguments.scalarOutputCount = request.scalar_output_count;
    arguments.structureOutput = structure_output.empty() ? nullptr : structure_output.data();
    arguments.structureOutputSize = request.structure_output_size;

    IOReturn result = client->externalMethod(request.selector, &arguments, nullptr, nullptr, nullptr);
    if (result != kIOReturnSuccess)
        return result;
    // The driver may lower the counts to what it wrote, never raise them past the buffers.
    scalar_output.resize(std::min<size_t>(arguments.scalarOutputCount, scalar_output.size()));
    // Example: asked for 4 scalars and 16 bytes, a driver that sets the counts to 2 and 8 yields a
    // reply of 2 scalars and 8 bytes; a raised count is cut back to the buffer's size.
    structure_output.resize(std::min<size_t>(arguments.structureOutputSize, structure_output.size()));
    reply.scalar_output = std::move(scalar_output);
    reply.structure_output = std::move(structure_output);
    return kIOReturnSuccess;
}

ZelkBridgePort* UserClientBridge::port_for(uint32_t id)
{
    // One port serves every connection that names its id; new ports stop at kMaxPorts, and a
    // failed create records nothing.
    if (auto it = m_ports.find(id); it != m_ports.end())
        return it->second;
    if (m_ports.size() >= kMaxPorts)
        return nullptr;
    ZelkBridgePort* port = ZelkBridgePort::create(m_outbox, id);
    if (port)
        m_ports[id] = port;
    return port;
}

IOReturn UserClientBridge::set_notification_port(const iokit_wire::SetNotificationPort& request)
{
    IOUserClient* client = connection_of(request.connection);
    if (!client)
        return kIOReturnBadArgument;
    ZelkBridgePort* port = nullptr;
    // Port 0 registers a null port with the driver; any other id must find or make a port.
    if (request.port != 0 && !(port = port_for(request.port)))
        return kIOReturnNoResources;
    return client->registerNotificationPort(port, request.type, io_user_reference_t(request.reference));
}

IOReturn UserClientBridge::map_memory(const iokit_wire::MapMemory& request, iokit_wire::MapReply& reply,
                                      ipc::Message& message)
{
    IOUserClient* client = connection_of(request.connection);
    if (!client)
        return kIOReturnBadArgument;
    // Each descriptor waiting in the outbox holds a file open in the kernel: a process that maps
    // without reading its replies is refused before it can use up the kernel's descriptors.
    if (m_outbox->queued_descriptors() >= BridgeOutbox::kMaxQueuedDescriptors)
        return kIOReturnNoResources;
    IOOptionBits options = 0;
    IOMemoryDescriptor* memory = nullptr;
    IOReturn result = client->clientMemoryForType(request.memory_type, &options, &memory);
    if (result != kIOReturnSuccess)
        return result;
    if (!memory)
        return kIOReturnNoMemory;
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    const bool shared = kern::shared_memory_of(memory, fd, offset, length);
    // The descriptor the driver returned is released as soon as its file, offset and length have
    // been read.
    memory->release();
    // Only memory from IOMallocPageable can be shared with another process.
    if (!shared || length == 0)
        return kIOReturnVMError;
    // The driver's options, plus a client asking for read-only. Only the driver's say makes the
    // memory read-only for every process; a client's own wish gives it a read-only descriptor.
    const bool driver_read_only = (options & kIOMapReadOnly) != 0;
    reply.read_only = driver_read_only || (request.options & kIOMapReadOnly) != 0;
    // Example: a driver read-only mapping gives ReadOnlyFile whatever the client asked; a writable
    // one with kIOMapReadOnly in the request gives ReadOnlyDescriptor; neither gives ReadWrite.
    const kern::Lending lending = driver_read_only ? kern::Lending::ReadOnlyFile
        : reply.read_only                          ? kern::Lending::ReadOnlyDescriptor
                                                   : kern::Lending::ReadWrite;
    ipc::UniqueFd passed(kern::lend_shared_memory(fd, lending));
    if (!passed.valid())
        return kIOReturnNoResources;
    reply.offset = offset;
    reply.size = length;
    // The lent descriptor travels in the message; reply.read_only tells the process which kind it
    // got.
    message.fds.push_back(std::move(passed));
    return kIOReturnSuccess;
}

//==== Matching notifications

bool UserClientBridge::on_matching(void* target, void*, IOService* service, IONotifier*)
{
    auto* notifier = static_cast<Notifier*>(target);
    UserClientBridge& bridge = *notifier->bridge;
    iokit_wire::MatchingEvent event;
    {
        std::lock_guard<std::mutex> guard(bridge.m_lock);
        uint32_t id = bridge.send_service_locked(service);
        // On the thread inside add_matching_notification the id joins the initial list for its
        // reply; on any other thread it becomes an event, sent after m_lock is let go.
        if (notifier->adding_thread == std::this_thread::get_id()) {
            notifier->initial.push_back(id);
            return true;
        }
        event.port = notifier->port;
        event.notifier = notifier->id;
        event.services.push_back(id);
    }
    bridge.m_outbox->matching(event);
    return true;
}

IOReturn UserClientBridge::add_matching_notification(const iokit_wire::AddMatchingNotification& request,
                                                     iokit_wire::ServicesReply& reply)
{
    // Port 0 is refused, and a notifier id can be in use only once per bridge until it is removed.
    if (request.port == 0 || m_notifiers.count(request.notifier))
        return kIOReturnBadArgument;
    if (m_notifiers.size() >= kMaxNotifiers)
        return kIOReturnNoResources;
    OSDictionary* matching = matching_dictionary(request.matching);
    if (!matching)
        return kIOReturnNoMemory;

    auto notifier = std::make_unique<Notifier>();
    notifier->bridge = this;
    notifier->id = request.notifier;
    notifier->port = request.port;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // adding_thread is written under m_lock because on_matching reads it under the same lock,
        // possibly on the registry thread.
        notifier->adding_thread = std::this_thread::get_id();
    }
    // Publish types report the services already published from inside this call, on this
    // thread: those are the initial ones. Later ones come from the registry thread as events.
    IONotifier* installed = IOService::addMatchingNotification(notification_type(request.type), matching,
                                                               &UserClientBridge::on_matching, notifier.get());
    matching->release();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        notifier->adding_thread = std::thread::id();
        reply.services = std::move(notifier->initial);
    }
    if (!installed) {
        // On failure each initial id gets one release, undoing the send on_matching counted for
        // it.
        for (uint32_t id : reply.services)
            object_release(iokit_wire::ObjectRelease { id, 1 });
        reply.services.clear();
        return kIOReturnError;
    }
    notifier->notifier = installed;
    // The Notifier stays owned here, so the target pointer handed to the registry lives as long as
    // the installed notifier.
    m_notifiers[request.notifier] = std::move(notifier);
    return kIOReturnSuccess;
}

IOReturn UserClientBridge::remove_matching_notification(const iokit_wire::RemoveMatchingNotification& request)
{
    auto it = m_notifiers.find(request.notifier);
    if (it == m_notifiers.end())
        return kIOReturnBadArgument;
    // Moved out first so the map no longer names it; it is destroyed on return, after remove() has
    // come back.
    std::unique_ptr<Notifier> notifier = std::move(it->second);
    m_notifiers.erase(it);
    // Not under m_lock: remove() waits for a handler that may be waiting for it.
    notifier->notifier->remove();
    return kIOReturnSuccess;
}

//==== The process has gone

void UserClientBridge::close()
{
    // Runs once; handle and any later call see m_closed.
    if (m_closed)
        return;
    m_closed = true;
    // Nothing reaches the process any more; ports whose user clients outlive it drop their sends.
    m_outbox->close();

    // Notifiers are removed without m_lock, because remove() may wait for a running on_matching
    // that takes it.
    for (auto& [id, notifier] : m_notifiers)
        notifier->notifier->remove();
    m_notifiers.clear();

    for (auto& [id, client] : m_connections) {
        // clientDied tells each driver the process has gone, then the reference held since
        // service_open is dropped.
        client->clientDied();
        client->release();
    }
    m_connections.clear();

    for (auto& [id, port] : m_ports)
        port->release();
    m_ports.clear();

    std::map<uint32_t, ServiceEntry> services;
    {
        // The service table is swapped out under m_lock, and the releases themselves run outside
        // it.
        std::lock_guard<std::mutex> guard(m_lock);
        services.swap(m_services);
        m_service_ids.clear();
    }
    for (auto& [id, entry] : services)
        entry.service->release();

    // The outbox is stopped only after every user client, port and service has been let go.
    m_outbox->stop();
    if (m_task) {
        // The task reference taken at construction is released last.
        m_task->release();
        m_task = nullptr;
    }
}

} // namespace kerneld
