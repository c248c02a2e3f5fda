// Finding services, iterators, notification ports and matching notifications.

#include "HostRegistry.h"
#include "Injection.h"
#include "KernelLink.h"
#include "MatchingDictionary.h"
#include "Notifiers.h"
#include "Objects.h"

#include <IOKit/IOKitLib.h>
#include <IOKit/ZelkIOKitTesting.h>

#include <cstring>

using iokit::HostRegistry;
using iokit::KernelLink;
using iokit::Objects;

// What an IONotificationPortRef points to; iterators copy the shared pointer, so the port object
// stays alive after IONotificationPortDestroy while any iterator still holds it.
struct ZelkIONotificationPort {
    std::shared_ptr<iokit::NotificationPort> port;
};

namespace {

// Returned by mach_task_self and never looked up: every task argument of these calls is ignored.
constexpr task_port_t kTaskSelf = 0x103;

// The lookup calls consume the caller's matching dictionary whatever happens.
struct ConsumedDictionary {
    // Released on every return path, including refused arguments and unsupported types; a null
    // dictionary is skipped.
    CFDictionaryRef dictionary;
    ~ConsumedDictionary()
    {
        if (dictionary)
            CFRelease(dictionary);
    }
};

// An iterator holding the services of `reply`, received on `generation`.
io_iterator_t make_iterator_locked(Objects& objects, uint64_t generation, const std::vector<uint32_t>& services)
{
    // The caller holds the object lock; each remote id becomes a local service name of that
    // generation, in the order of the reply.
    Objects::Object iterator;
    iterator.kind = Objects::Kind::Iterator;
    iterator.generation = generation;
    for (uint32_t remote : services)
        iterator.items.push_back(objects.receive_service_locked(generation, remote));
    return objects.add_locked(std::move(iterator));
}

} // namespace

extern "C" {

mach_port_t mach_task_self(void)
{
    return kTaskSelf;
}

kern_return_t mach_port_deallocate(ipc_space_t, mach_port_name_t)
{
    return KERN_SUCCESS;
}

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort)
{
    if (!masterPort)
        return kIOReturnBadArgument;
    if (IOReturn injected = iokit::injected_result("IOMasterPort"); injected != kIOReturnSuccess)
        return injected;
    *masterPort = kIOMasterPortDefault;
    return KERN_SUCCESS;
}

//==== Notification ports

IONotificationPortRef IONotificationPortCreate(mach_port_t)
{
    // An injected failure of any value makes creation answer NULL.
    if (iokit::injected_result("IONotificationPortCreate") != kIOReturnSuccess)
        return nullptr;
    Objects& objects = Objects::instance();
    std::lock_guard<std::mutex> guard(objects.lock());
    // The port's name comes from the shared counter and is registered, so
    // IOConnectSetNotificationPort can find the port by name.
    auto port = iokit::NotificationPort::create(objects.new_name_locked());
    if (!port)
        return nullptr;
    objects.add_port_locked(port);
    return new ZelkIONotificationPort { port };
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    if (!notify)
        return;
    Objects& objects = Objects::instance();
    {
        std::lock_guard<std::mutex> guard(objects.lock());
        // Unregistered first, under the lock, so no new call finds the port; destroy() then runs
        // without the lock.
        objects.remove_port_locked(notify->port->name());
    }
    std::deque<iokit::NotificationPort::Item> left = notify->port->destroy();
    {
        // Services that were queued but never delivered are released here; actions is declared
        // before the guard, so it is destroyed only after the lock is released.
        Objects::Actions actions;
        std::lock_guard<std::mutex> guard(objects.lock());
        for (auto& item : left)
            for (io_object_t service : item.services)
                objects.release_locked(service, actions);
    }
    delete notify;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
{
    return notify ? notify->port->source() : nullptr;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify)
{
    return notify ? notify->port->name() : MACH_PORT_NULL;
}

//==== Objects and iterators

kern_return_t IOObjectRetain(io_object_t object)
{
    // Host-registry names are not reference-counted: retain and release succeed and change
    // nothing.
    if (HostRegistry::instance().owns(object))
        return kIOReturnSuccess;
    Objects& objects = Objects::instance();
    std::lock_guard<std::mutex> guard(objects.lock());
    // Only services, iterators and connections can be retained; any other name gets
    // kIOReturnBadArgument.
    if (!objects.find_locked(object, Objects::Kind::Service) && !objects.find_locked(object, Objects::Kind::Iterator)
        && !objects.find_locked(object, Objects::Kind::Connection))
        return kIOReturnBadArgument;
    objects.retain_locked(object);
    return kIOReturnSuccess;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    if (HostRegistry::instance().owns(object))
        return kIOReturnSuccess;
    Objects& objects = Objects::instance();
    // Declared before the guard, so whatever it collects is dropped only after the lock is
    // released.
    Objects::Actions actions;
    std::lock_guard<std::mutex> guard(objects.lock());
    return objects.release_locked(object, actions) ? kIOReturnSuccess : kIOReturnBadArgument;
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    // Host-registry iterators are served first; next() answers false for any other name, which
    // then goes to the object table.
    if (io_object_t item = 0; HostRegistry::instance().next(iterator, &item))
        return item;
    Objects& objects = Objects::instance();
    std::lock_guard<std::mutex> guard(objects.lock());
    Objects::Object* object = objects.find_locked(iterator, Objects::Kind::Iterator);
    if (!object)
        return IO_OBJECT_NULL;
    if (object->items.empty()) {
        // Reaching the end sets armed only for notification iterators; a plain iterator's flag
        // stays false.
        object->armed = object->notification;
        return IO_OBJECT_NULL;
    }
    io_object_t next = object->items.front();
    object->items.pop_front();
    return next; // the iterator's reference passes to the caller
}

//==== Matching

CFMutableDictionaryRef IOServiceMatching(const char* name)
{
    if (!name)
        return nullptr;
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef value = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
    // If either allocation failed, the other is released and NULL is answered.
    if (!dictionary || !value) {
        if (dictionary)
            CFRelease(dictionary);
        if (value)
            CFRelease(value);
        return nullptr;
    }
    CFDictionarySetValue(dictionary, CFSTR(kIOProviderClassKey), value);
    // The dictionary holds its own reference to the value, so the local one is dropped.
    CFRelease(value);
    return dictionary;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing)
{
    // Consumed from the start, so a null existing pointer or an unreadable dictionary still
    // releases it.
    ConsumedDictionary consumed { matching };
    iokit_wire::GetMatchingServices request;
    if (!existing || !iokit::read_matching(matching, request.matching))
        return kIOReturnBadArgument;

    KernelLink::Reply reply;
    uint64_t generation = 0;
    IOReturn result = KernelLink::instance().request(
        [&](uint32_t id) { return iokit_wire::encode(id, request); }, reply, &generation);
    iokit_wire::ServicesReply services;
    if (result == kIOReturnNoDevice) {
        // No kernel host runs: a system without the driver loaded, where nothing matches.
        generation = 0;
    } else {
        // A delivered reply still fails the call if the host's own result is not success.
        if (result == kIOReturnSuccess)
            result = reply.result;
        if (result != kIOReturnSuccess)
            return result;
        ipc::BodyReader reader(reply.payload);
        if (!iokit_wire::decode(reader, services))
            return kIOReturnIPCError;
    }

    Objects& objects = Objects::instance();
    std::lock_guard<std::mutex> guard(objects.lock());
    *existing = make_iterator_locked(objects, generation, services.services);
    return kIOReturnSuccess;
}

io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching)
{
    io_iterator_t iterator = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(masterPort, matching, &iterator) != kIOReturnSuccess)
        return IO_OBJECT_NULL;
    // Only the first service is handed out, and the iterator is released at once.
    io_service_t first = IOIteratorNext(iterator);
    IOObjectRelease(iterator);
    return first;
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const char* notificationType,
    CFDictionaryRef matching, IOServiceMatchingCallback callback, void* refCon, io_iterator_t* notification)
{
    ConsumedDictionary consumed { matching };
    iokit_wire::AddMatchingNotification request;
    // The dictionary is consumed even when these checks fail; an unknown notification type answers
    // kIOReturnUnsupported.
    if (!notifyPort || !notificationType || !notification || !iokit::read_matching(matching, request.matching))
        return kIOReturnBadArgument;
    if (std::strcmp(notificationType, kIOPublishNotification) == 0)
        request.type = iokit_wire::NotificationType::Publish;
    else if (std::strcmp(notificationType, kIOFirstPublishNotification) == 0)
        request.type = iokit_wire::NotificationType::FirstPublish;
    else if (std::strcmp(notificationType, kIOTerminatedNotification) == 0)
        request.type = iokit_wire::NotificationType::Terminated;
    else
        return kIOReturnUnsupported;
    // The injection is checked only after the arguments pass, and before any iterator exists.
    if (IOReturn injected = iokit::injected_result("IOServiceAddMatchingNotification"); injected != kIOReturnSuccess)
        return injected;

    // The iterator exists before the request goes out, so that events the bridge sends before
    // its reply find it.
    Objects& objects = Objects::instance();
    io_iterator_t iterator;
    {
        std::lock_guard<std::mutex> guard(objects.lock());
        Objects::Object object;
        object.kind = Objects::Kind::Iterator;
        object.notification = true;
        object.type = request.type;
        object.matching = request.matching;
        object.port = notifyPort->port;
        object.port_name = notifyPort->port->name();
        object.callback = callback;
        object.refcon = refCon;
        object.registering = true;
        // Only a terminated notification gets a watch name, registered so that it leads back to
        // this iterator.
        if (request.type == iokit_wire::NotificationType::Terminated)
            object.watch = objects.new_name_locked();
        iterator = objects.add_locked(std::move(object));
        // Looked up again because the object was moved into the table; a watch of 0 means there is
        // none.
        if (uint32_t watch = objects.find_locked(iterator, Objects::Kind::Iterator)->watch)
            objects.add_watch_locked(watch, iterator);
    }
    // Without a host the notification is taken all the same, as on a system whose driver is not
    // loaded: it is registered with the first host that starts, whose services then arrive
    // through the callback. Once registered, it follows the host through its restarts.
    IOReturn result = iokit::Notifiers::instance().add(iterator);
    // kIOReturnNoDevice keeps the iterator and is answered as success; any other failure releases
    // it and leaves *notification untouched.
    if (result != kIOReturnSuccess && result != kIOReturnNoDevice) {
        Objects::Actions actions;
        std::lock_guard<std::mutex> guard(objects.lock());
        objects.release_locked(iterator, actions);
        return result;
    }
    *notification = iterator;
    return kIOReturnSuccess;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits)
{
    iokit_wire::ServiceGetProperty request;
    char buffer[iokit_wire::kMaxNameBytes + 1];
    // A key longer than kMaxNameBytes bytes in UTF-8 fails to convert and gives NULL, for
    // host-registry entries too.
    if (!key || !CFStringGetCString(key, buffer, sizeof(buffer), kCFStringEncodingUTF8))
        return nullptr;
    request.key = buffer;
    // Host-registry entries answer from the ids read out of sysfs, with no request to the kernel
    // host.
    if (HostRegistry::instance().owns(entry))
        return HostRegistry::instance().property(entry, buffer);
    Objects& objects = Objects::instance();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> guard(objects.lock());
        Objects::Object* service = objects.find_locked(entry, Objects::Kind::Service);
        if (!service)
            return nullptr;
        request.service = service->remote;
        generation = service->generation;
    }
    KernelLink::Reply reply;
    uint64_t sent_on = 0;
    // A link failure or a host result other than success both give NULL.
    if (KernelLink::instance().request([&](uint32_t id) { return iokit_wire::encode(id, request); }, reply, &sent_on,
                                       generation)
            != kIOReturnSuccess
        || reply.result != kIOReturnSuccess)
        return nullptr;
    iokit_wire::PropertyReply property;
    ipc::BodyReader reader(reply.payload);
    if (!iokit_wire::decode(reader, property))
        return nullptr;
    // Numbers become SInt64 CFNumbers and strings UTF-8 CFStrings; any other property type gives
    // NULL.
    if (property.type == iokit_wire::PropertyType::Number) {
        SInt64 number = SInt64(property.number);
        return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number);
    }
    if (property.type == iokit_wire::PropertyType::String)
        return CFStringCreateWithCString(kCFAllocatorDefault, property.text.c_str(), kCFStringEncodingUTF8);
    return nullptr;
}

//==== The host's registry

io_registry_entry_t IORegistryGetRootEntry(mach_port_t)
{
    // Each call reads sysfs again and answers a new root name.
    return HostRegistry::instance().root();
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator)
{
    // Only the service plane is accepted, and only host-registry entries can be iterated; a
    // kernel-host service gives kIOReturnBadArgument.
    if (!iterator || !plane || std::strcmp(plane, kIOServicePlane) != 0)
        return kIOReturnBadArgument;
    return HostRegistry::instance().child_iterator(entry, iterator) ? kIOReturnSuccess : kIOReturnBadArgument;
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char* plane, io_registry_entry_t* parent)
{
    if (!parent || !plane || std::strcmp(plane, kIOServicePlane) != 0)
        return kIOReturnBadArgument;
    io_registry_entry_t found = 0;
    // The root's parent is 0, so asking for it, or for the parent of an unknown name, gives
    // kIOReturnNoDevice.
    if (!HostRegistry::instance().parent(entry, &found) || found == 0)
        return kIOReturnNoDevice;
    *parent = found;
    return kIOReturnSuccess;
}

boolean_t IOObjectConformsTo(io_object_t object, const char* className)
{
    boolean_t conforms = false;
    // The answer of conforms_to is ignored: names outside the host registry, kernel-host services
    // included, stay false.
    HostRegistry::instance().conforms_to(object, className, &conforms);
    return conforms;
}

void ZelkIORegistrySetSysfsRoot(const char* root)
{
    // NULL becomes the empty string, which root() treats as no override.
    HostRegistry::instance().set_sysfs_root(root ? root : "");
}

} // extern "C"
