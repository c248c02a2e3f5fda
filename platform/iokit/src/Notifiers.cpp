#include "Notifiers.h"

#include "KernelLink.h"
#include "Objects.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace iokit {

namespace {

constexpr std::chrono::milliseconds kFirstRetry { 100 };
constexpr std::chrono::milliseconds kLastRetry { 1000 };

// Sends one add-matching-notification and reads the services of its reply.
IOReturn add_on_link(const iokit_wire::AddMatchingNotification& request, std::vector<uint32_t>& services,
                     uint64_t& generation, uint64_t required)
{
    KernelLink::Reply reply;
    IOReturn result = KernelLink::instance().request(
        [&](uint32_t id) { return iokit_wire::encode(id, request); }, reply, &generation, required);
    if (result == kIOReturnSuccess)
        result = reply.result;
    if (result != kIOReturnSuccess)
        return result;
    iokit_wire::ServicesReply decoded;
    ipc::BodyReader reader(reply.payload);
    if (!iokit_wire::decode(reader, decoded))
        return kIOReturnIPCError;
    services = std::move(decoded.services);
    return kIOReturnSuccess;
}

} // namespace

Notifiers& Notifiers::instance()
{
    // Never destroyed: the watcher thread uses it while the process exits.
    static Notifiers* notifiers = new Notifiers();
    return *notifiers;
}

IOReturn Notifiers::add(io_iterator_t iterator)
{
    std::call_once(m_started, [this] { std::thread(&Notifiers::watch, this).detach(); });
    const IOReturn result = register_with_host(iterator, Initial::IntoIterator);
    // The watcher may have found a host and registered the others while this registration was
    // under way: it looks again, so that this one does not wait for the host after next.
    if (result == kIOReturnNoDevice)
        KernelLink::instance().wake();
    return result;
}

IOReturn Notifiers::register_with_host(io_iterator_t iterator, Initial delivery)
{
    Objects& objects = Objects::instance();
    iokit_wire::AddMatchingNotification request;
    uint32_t watch;
    {
        std::lock_guard<std::mutex> guard(objects.lock());
        Objects::Object* object = objects.find_locked(iterator, Objects::Kind::Iterator);
        if (!object)
            return kIOReturnNoResources;
        request.port = object->port_name;
        request.notifier = iterator;
        request.type = object->type;
        request.matching = object->matching;
        watch = object->watch;
        object->gone_while_registering.clear();
    }

    // A termination notification first, then its watch: a service that terminates in between
    // is reported by the one and no longer matches for the other.
    std::vector<uint32_t> services;
    std::vector<uint32_t> watched;
    uint64_t generation = 0;
    IOReturn result = add_on_link(request, services, generation, 0);
    bool watch_added = false;
    if (result == kIOReturnSuccess && watch) {
        iokit_wire::AddMatchingNotification watch_request = request;
        watch_request.notifier = watch;
        watch_request.type = iokit_wire::NotificationType::Publish;
        uint64_t watch_generation = 0;
        result = add_on_link(watch_request, watched, watch_generation, generation);
        watch_added = result == kIOReturnSuccess;
    }

    bool wake_watcher = false;
    struct WakeWatcher {
        bool& wanted;
        ~WakeWatcher()
        {
            if (wanted)
                KernelLink::instance().wake();
        }
    } waker { wake_watcher };
    Objects::Actions actions;
    std::lock_guard<std::mutex> guard(objects.lock());
    // The ids of a reply count as received by the bridge whatever becomes of them.
    auto receive = [&](const std::vector<uint32_t>& remotes) {
        std::vector<io_object_t> names;
        for (uint32_t remote : remotes)
            names.push_back(objects.receive_service_locked(generation, remote));
        return names;
    };
    std::vector<io_object_t> initial = receive(services);
    std::vector<io_object_t> matched = receive(watched);
    Objects::Object* object = objects.find_locked(iterator, Objects::Kind::Iterator);
    if (object)
        object->registering = false;
    if (!object || result != kIOReturnSuccess) {
        // Released meanwhile, or half registered: the host forgets what it has of it.
        if (generation != 0 && (!object || result != kIOReturnNoDevice)) {
            actions.remove_notifier(generation, iterator);
            if (watch_added)
                actions.remove_notifier(generation, watch);
        }
        for (io_object_t service : initial)
            objects.release_locked(service, actions);
        for (io_object_t service : matched)
            objects.release_locked(service, actions);
        return object ? result : kIOReturnNoResources;
    }
    object->generation = generation;
    // A host that went while the reply was on its way: the watcher delivers its terminations
    // and registers the notification with the next host. It may be waiting on a newer host
    // already, so it is told to look.
    if (KernelLink::instance().generation() != generation)
        wake_watcher = true;
    for (size_t i = 0; i < matched.size(); ++i) {
        const auto& gone = object->gone_while_registering;
        if (std::find(gone.begin(), gone.end(), watched[i]) != gone.end())
            objects.release_locked(matched[i], actions);
        else
            object->matched.push_back(matched[i]);
    }
    object->gone_while_registering.clear();
    if (initial.empty())
        return kIOReturnSuccess;
    if (delivery == Initial::IntoIterator) {
        // The services matching now come before any that arrived since.
        object->items.insert(object->items.begin(), initial.begin(), initial.end());
        return kIOReturnSuccess;
    }
    NotificationPort::Item item;
    item.kind = NotificationPort::Item::Kind::Matching;
    item.notifier = iterator;
    item.services = std::move(initial);
    auto port = object->port.lock();
    if (!port || !port->post(item))
        for (io_object_t service : item.services)
            objects.release_locked(service, actions);
    return kIOReturnSuccess;
}

void Notifiers::register_all()
{
    Objects& objects = Objects::instance();
    std::vector<io_iterator_t> waiting;
    {
        std::lock_guard<std::mutex> guard(objects.lock());
        waiting = objects.take_unregistered_locked();
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
        if (register_with_host(waiting[i], Initial::ThroughCallback) != kIOReturnNoDevice)
            continue;
        // The host went again: the rest wait for the next one.
        std::lock_guard<std::mutex> guard(objects.lock());
        for (size_t rest = i + 1; rest < waiting.size(); ++rest)
            if (Objects::Object* object = objects.find_locked(waiting[rest], Objects::Kind::Iterator))
                object->registering = false;
        return;
    }
}

void Notifiers::lose_hosts()
{
    Objects& objects = Objects::instance();
    Objects::Actions actions;
    std::lock_guard<std::mutex> guard(objects.lock());
    objects.lose_hosts_locked(actions);
}

void Notifiers::watch()
{
    KernelLink& link = KernelLink::instance();
    std::chrono::milliseconds retry = kFirstRetry;
    for (;;) {
        const uint64_t woken = link.wakes();
        // Also what was registered through a connection that a caller's request opened and
        // that went while this thread waited for a host.
        lose_hosts();
        const uint64_t generation = link.connect();
        if (generation == 0) {
            // A caller's request that finds a host ends the wait early.
            link.wait_up(retry, woken);
            retry = std::min(retry * 2, kLastRetry);
            continue;
        }
        retry = kFirstRetry;
        register_all();
        link.wait_down(generation, woken);
    }
}

} // namespace iokit
