#include "Objects.h"

#include "KernelLink.h"

namespace iokit {

void Objects::Actions::release_service(uint64_t generation, uint32_t remote, uint32_t count)
{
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
    m_actions.clear();
    for (const Action& action : actions) {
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
        KernelLink::instance().set_async_sink(
            [table](const ipc::Message& message, uint64_t generation) { table->on_async(message, generation); });
        return table;
    }();
    return *objects;
}

Objects::Object* Objects::find_locked(io_object_t name, Kind kind)
{
    auto it = m_objects.find(name);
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
    auto key = std::make_pair(generation, remote);
    if (auto it = m_service_names.find(key); it != m_service_names.end()) {
        Object& object = m_objects.at(it->second);
        ++object.refs;
        ++object.received;
        return it->second;
    }
    Object object;
    object.kind = Kind::Service;
    object.generation = generation;
    object.remote = remote;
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

void Objects::drop_locked(io_object_t, Object& object, Actions& actions)
{
    switch (object.kind) {
    case Kind::Service:
        m_service_names.erase(std::make_pair(object.generation, object.remote));
        actions.release_service(object.generation, object.remote, object.received);
        break;
    case Kind::Iterator:
        for (io_object_t item : object.items)
            release_locked(item, actions);
        break;
    case Kind::Connection:
        break;
    }
}

mach_port_t Objects::add_port_locked(const std::shared_ptr<NotificationPort>& port)
{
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

void Objects::on_async(const ipc::Message& message, uint64_t generation)
{
    ipc::BodyReader reader(message.body);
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
    if (message.kind == iokit_wire::kMatchingEvent) {
        iokit_wire::MatchingEvent event;
        if (!iokit_wire::decode(reader, event))
            return;
        NotificationPort::Item item;
        item.kind = NotificationPort::Item::Kind::Matching;
        item.notifier = event.notifier;
        for (uint32_t remote : event.services)
            item.services.push_back(receive_service_locked(generation, remote));
        auto port = find_port_locked(event.port);
        if (!port || !port->post(item)) {
            for (io_object_t service : item.services)
                release_locked(service, actions);
        }
    }
}

} // namespace iokit
