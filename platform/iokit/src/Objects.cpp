/*
 * Names IOKit objects and tracks what each name holds, fed both by callers under lock() and by the
 * link's reader thread through on_async, which instance() installs as the async sink. A service is
 * keyed by its link generation and bridge id, so each new reception of the same id returns the
 * existing name with one more reference and one more counted reception. Releases and notification
 * removals that a change calls for are queued in an Actions and sent when it is flushed or
 * destroyed. lose_hosts_locked and take_unregistered_locked clear and select the notifications
 * that the watcher re-registers with each new host.
 */
#include "Objects.h"

#include "KernelLink.h"

#include <algorithm>

namespace iokit {

void Objects::Actions::release_service(uint64_t generation, uint32_t remote, uint32_t count)
{
    // A count of zero queues nothing, since the bridge has no receptions of that id to take back.
    if (count > 0)
        m_actions.push_back(Action { true, generation, remote, count });
}

void Objects::Actions::remove_notifier(uint64_t generation, uint32_t notifier)
{
    m_actions.push_back(Action { false, generation, notifier, 0 });
}

void Objects::Actions::flush()
{
    // Neither waits for its reply: both may be sent from the link's reader thread.
    std::vector<Action> actions = std::move(m_actions);
    // Clearing the moved-from vector leaves it surely empty, so the destructor's flush after an
    // explicit one sends nothing twice.
    m_actions.clear();
    for (const Action& action : actions) {
        // Each message carries the generation recorded for the id, because bridge ids and
        // notifiers belong to one connection.
        KernelLink::instance().post(action.generation, [&](uint32_t id) {
            if (action.release)
                return iokit_wire::encode(id, iokit_wire::ObjectRelease { action.id, action.count });
            return iokit_wire::encode(id, iokit_wire::RemoveMatchingNotification { action.id });
        });
    }
}

Objects& Objects::instance()
{
    // Never destroyed: the link's reader thread may use it while the process exits.
    static Objects* objects = [] {
        auto* table = new Objects();
        // The sink is installed once, in the static's initializer, so asynchronous messages reach
        // the table only after the first instance() call; it keeps a raw pointer, which the
        // never-freed table keeps valid.
        KernelLink::instance().set_async_sink(
            [table](const ipc::Message& message, uint64_t generation) { table->on_async(message, generation); });
        return table;
    }();
    return *objects;
}

Objects::Object* Objects::find_locked(io_object_t name, Kind kind)
{
    auto it = m_objects.find(name);
    // A name of another kind answers null, so a service name passed as an iterator is not found.
    if (it == m_objects.end() || it->second.kind != kind)
        return nullptr;
    return &it->second;
}

io_object_t Objects::add_locked(Object object)
{
    io_object_t name = new_name_locked();
    m_objects.emplace(name, std::move(object));
    return name;
}

io_object_t Objects::receive_service_locked(uint64_t generation, uint32_t remote)
{
    // The generation is part of the key: remote 7 on generation 1 and remote 7 on generation 2 get
    // two different names.
    auto key = std::make_pair(generation, remote);
    if (auto it = m_service_names.find(key); it != m_service_names.end()) {
        Object& object = m_objects.at(it->second);
        // Receiving an id twice gives refs 2 and received 2; the last release then sends one
        // ObjectRelease with count 2.
        ++object.refs;
        ++object.received;
        return it->second;
    }
    Object object;
    object.kind = Kind::Service;
    object.generation = generation;
    object.remote = remote;
    // refs starts at 1 from the Object default, matching this one reception.
    object.received = 1;
    io_object_t name = add_locked(std::move(object));
    m_service_names.emplace(key, name);
    return name;
}

void Objects::retain_locked(io_object_t name)
{
    if (auto it = m_objects.find(name); it != m_objects.end())
        ++it->second.refs;
}

bool Objects::release_locked(io_object_t name, Actions& actions)
{
    auto it = m_objects.find(name);
    if (it == m_objects.end())
        return false;
    if (--it->second.refs == 0) {
        // The object is moved out and erased before drop_locked, which releases nested items
        // through release_locked and so changes m_objects again.
        Object object = std::move(it->second);
        m_objects.erase(it);
        drop_locked(name, object, actions);
    }
    return true;
}

void Objects::erase_locked(io_object_t name)
{
    m_objects.erase(name);
}

void Objects::drop_locked(io_object_t name, Object& object, Actions& actions)
{
    switch (object.kind) {
    case Kind::Service:
        // With the key gone, a later reception of the same id makes a new name with a fresh count.
        m_service_names.erase(std::make_pair(object.generation, object.remote));
        actions.release_service(object.generation, object.remote, object.received);
        break;
    case Kind::Iterator:
        for (io_object_t item : object.items)
            release_locked(item, actions);
        for (io_object_t service : object.matched)
            release_locked(service, actions);
        if (object.watch)
            m_watches.erase(object.watch);
        // The last reference to a notification iterator removes the notification.
        if (object.notification && object.generation != 0) {
            actions.remove_notifier(object.generation, name);
            if (object.watch)
                actions.remove_notifier(object.generation, object.watch);
        }
        break;
    case Kind::Connection:
        break;
    }
}

mach_port_t Objects::add_port_locked(const std::shared_ptr<NotificationPort>& port)
{
    // emplace keeps an existing entry when the name is already present.
    m_ports.emplace(port->name(), port);
    return port->name();
}

std::shared_ptr<NotificationPort> Objects::find_port_locked(mach_port_t name)
{
    auto it = m_ports.find(name);
    return it == m_ports.end() ? nullptr : it->second;
}

void Objects::remove_port_locked(mach_port_t name)
{
    m_ports.erase(name);
}

void Objects::add_watch_locked(uint32_t watch, io_iterator_t owner)
{
    m_watches[watch] = owner;
}

std::vector<io_iterator_t> Objects::take_unregistered_locked()
{
    std::vector<io_iterator_t> waiting;
    for (auto& [name, object] : m_objects) {
        // A notification whose port was destroyed has nobody to tell: it stays unregistered.
        if (object.kind == Kind::Iterator && object.notification && object.generation == 0 && !object.registering
            && m_ports.count(object.port_name)) {
            // Marking it here keeps a second call from handing the same iterator out again while
            // its registration is under way.
            object.registering = true;
            waiting.push_back(name);
        }
    }
    return waiting;
}

void Objects::lose_hosts_locked(Actions& actions)
{
    // Read under the table's lock: a notification registered since with a newer host got its
    // generation after that host's connection was opened, so it is never taken for a lost one.
    const uint64_t live = KernelLink::instance().generation();
    std::vector<io_object_t> unwanted;
    for (auto& [name, object] : m_objects) {
        if (object.kind != Kind::Iterator || !object.notification || object.generation == 0
            || object.generation == live)
            continue;
        // Generation 0 makes take_unregistered_locked pick the notification up for the next host.
        object.generation = 0;
        if (object.matched.empty())
            continue;
        // A host that goes terminates every service it had: the termination notification hears
        // of each one that matched it, as of a driver that unloads.
        NotificationPort::Item item;
        item.kind = NotificationPort::Item::Kind::Matching;
        item.notifier = name;
        item.services = std::move(object.matched);
        // The moved-from vector is cleared so matched is surely empty.
        object.matched.clear();
        auto port = object.port.lock();
        if (!port || !port->post(item))
            unwanted.insert(unwanted.end(), item.services.begin(), item.services.end());
    }
    for (io_object_t service : unwanted)
        release_locked(service, actions);
}

void Objects::on_async(const ipc::Message& message, uint64_t generation)
{
    ipc::BodyReader reader(message.body);
    // Declared before the guard, so the guard unlocks first and the destructor's flush sends after
    // the lock is dropped.
    Actions actions;
    std::lock_guard<std::mutex> guard(m_lock);
    if (message.kind == iokit_wire::kAsyncResult) {
        NotificationPort::Item item;
        if (!iokit_wire::decode(reader, item.async))
            return;
        if (auto port = find_port_locked(item.async.port))
            port->post(item);
        return; // a port destroyed meanwhile: nobody listens any more
    }
    if (message.kind != iokit_wire::kMatchingEvent)
        return;
    iokit_wire::MatchingEvent event;
    if (!iokit_wire::decode(reader, event))
        return;
    NotificationPort::Item item;
    item.kind = NotificationPort::Item::Kind::Matching;
    item.notifier = event.notifier;
    // Each service gets one reference and one reception here; every path below either hands it on
    // or releases it.
    for (uint32_t remote : event.services)
        item.services.push_back(receive_service_locked(generation, remote));

    // Only a notification registered on this connection (or being registered on it, the live
    // one) hears from it: one whose host went has had its terminations already.
    const bool live = KernelLink::instance().generation() == generation;
    auto registered_here = [generation, live](const Object& notification) {
        // A registration under way on the live connection can get events before its reply sets the
        // notification's generation.
        return notification.generation == generation || (notification.registering && live);
    };
    if (auto watch = m_watches.find(event.notifier); watch != m_watches.end()) {
        // A termination notification's own watch: what matches on the host now.
        Object* owner = find_locked(watch->second, Kind::Iterator);
        if (owner && registered_here(*owner)) {
            // The references taken above move into matched.
            owner->matched.insert(owner->matched.end(), item.services.begin(), item.services.end());
            return;
        }
        for (io_object_t service : item.services)
            release_locked(service, actions);
        return;
    }
    Object* notification = find_locked(event.notifier, Kind::Iterator);
    if (notification && !registered_here(*notification))
        notification = nullptr;
    if (notification && notification->type == iokit_wire::NotificationType::Terminated) {
        for (size_t i = 0; i < item.services.size(); ++i) {
            auto it = std::find(notification->matched.begin(), notification->matched.end(), item.services[i]);
            if (it != notification->matched.end()) {
                notification->matched.erase(it);
                // Only the reference held in matched is released; the item's own reference still
                // goes to the port below.
                release_locked(item.services[i], actions);
            }
            if (notification->registering)
                notification->gone_while_registering.push_back(event.services[i]);
        }
    }
    auto port = notification ? find_port_locked(event.port) : nullptr;
    // A failed post leaves the item untouched, so its services are released here.
    if (!port || !port->post(item)) {
        for (io_object_t service : item.services)
            release_locked(service, actions);
    }
}

} // namespace iokit
