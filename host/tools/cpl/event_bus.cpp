/*
 * Forwards each bus notification to the listed bus_listener pointers through fan_out, which takes
 * base_lock and walks a copy of the list. attach appends a listener and mounts it with a fresh
 * root handle; detach unmounts it and erases its first entry. mount and unmount run the base class
 * step before telling the listeners, and unmount empties the list afterwards.
 */
#include "event_bus.h"

#include <krel_sorn_log.h>

#include <algorithm>

using krel::sorn::base_guard;
using krel::sorn::reference;

event_bus::~event_bus()
{
    // The list is cleared under the guard without calling any listener.
    base_guard hold(this);
    m_listeners.clear();
}

template <typename call_type>
void event_bus::fan_out(const call_type& call)
{
    base_guard hold(this);
    // A copy: a listener may detach (itself or another) from inside its notification.
    const std::deque<bus_listener*> listeners = m_listeners;
    for (bus_listener* listener : listeners)
        call(*listener);
}

void event_bus::update_devices()
{
    base_guard hold(this);
    // The guard is held across both steps, so the listeners read the devices as this update left
    // them, with no other base_lock holder in between.
    krel::sorn::bus<event_device>::update_devices();
    fan_out([](bus_listener& l) { l.update_devices(); });
}

void event_bus::update_devicelist() { fan_out([](bus_listener& l) { l.update_devicelist(); }); }
void event_bus::update_clients() { fan_out([](bus_listener& l) { l.update_clients(); }); }
void event_bus::update_rate_readonly() { fan_out([](bus_listener& l) { l.update_rate_readonly(); }); }
void event_bus::update_sync_readonly() { fan_out([](bus_listener& l) { l.update_sync_readonly(); }); }
void event_bus::update_master_readonly() { fan_out([](bus_listener& l) { l.update_master_readonly(); }); }
void event_bus::update_op_mode_readonly() { fan_out([](bus_listener& l) { l.update_op_mode_readonly(); }); }
void event_bus::update_io_size_readonly() { fan_out([](bus_listener& l) { l.update_io_size_readonly(); }); }
void event_bus::update_nickname_readonly() { fan_out([](bus_listener& l) { l.update_nickname_readonly(); }); }
void event_bus::update_clock() { fan_out([](bus_listener& l) { l.update_clock(); }); }
void event_bus::update_clock_caps() { fan_out([](bus_listener& l) { l.update_clock_caps(); }); }
void event_bus::update_sync() { fan_out([](bus_listener& l) { l.update_sync(); }); }
void event_bus::update_sync_names() { fan_out([](bus_listener& l) { l.update_sync_names(); }); }
void event_bus::update_sync_caps() { fan_out([](bus_listener& l) { l.update_sync_caps(); }); }
void event_bus::update_master() { fan_out([](bus_listener& l) { l.update_master(); }); }
void event_bus::update_op_mode() { fan_out([](bus_listener& l) { l.update_op_mode(); }); }

void event_bus::mount()
{
    base_guard hold(this);
    krel::sorn::bus<event_device>::mount();
    // A fresh root for this mount; each listener receives its own copy through mount's by-value
    // parameter.
    const reference<event_bus> self(this);
    fan_out([&self](bus_listener& l) { l.mount(self); });
}

void event_bus::unmount()
{
    base_guard hold(this);
    krel::sorn::bus<event_device>::unmount();
    fan_out([](bus_listener& l) { l.unmount(); });
    // Cleared after the fan-out, so every listener hears unmount first; a later detach finds no
    // entry and leaves the list alone.
    m_listeners.clear();
}

void event_bus::attach(bus_listener* listener)
{
    base_guard hold(this);
    m_listeners.push_back(listener);
    const reference<event_bus> self(this);
    listener->mount(self);
}

void event_bus::detach(bus_listener* listener)
{
    // Not a guard on `this`: the release of `self` below may delete this object, and the lock
    // is let go after that.
    krel::sorn::base_lock::scoped hold;
    // The listener's handle may be the last root of this bus: keep it alive until done here.
    const reference<event_bus> self(this);
    listener->unmount();
    // Only the first entry goes: a listener attached twice stays listed once, though it is already
    // unmounted.
    auto entry = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (entry != m_listeners.end())
        m_listeners.erase(entry);
}

std::deque<bus_listener*> event_bus::listeners() const
{
    // Returned by value: a copy taken under the guard.
    base_guard hold(this);
    return m_listeners;
}
