/*
 * Keeps one root handle on the followed bus. mount and unmount set and drop it, and the destructor
 * detaches from the bus under base_lock.
 */
#include "bus_listener.h"

#include "event_bus.h"

bus_listener::bus_listener() = default;

bus_listener::~bus_listener()
{
    // base_lock makes the check, the detach and the reset one step against the notification
    // thread, which may unmount at any moment.
    krel::sorn::base_lock::scoped hold;
    if (m_bus)
        m_bus->detach(this);
    m_bus.reset();
}

void bus_listener::mount(krel::sorn::reference<event_bus> bus)
{
    // An empty handle leaves any bus already kept in place.
    if (bus)
        m_bus = bus;
}

void bus_listener::unmount() { m_bus.reset(); }

krel::sorn::reference<event_bus> bus_listener::bus() const { return m_bus; }

void bus_listener::update_clients() { }
void bus_listener::update_rate_readonly() { }
void bus_listener::update_sync_readonly() { }
void bus_listener::update_master_readonly() { }
void bus_listener::update_op_mode_readonly() { }
void bus_listener::update_io_size_readonly() { }
void bus_listener::update_nickname_readonly() { }
void bus_listener::update_clock() { }
void bus_listener::update_clock_caps() { }
void bus_listener::update_sync() { }
void bus_listener::update_sync_names() { }
void bus_listener::update_sync_caps() { }
void bus_listener::update_devicelist() { }
void bus_listener::update_devices() { }
void bus_listener::update_master() { }
void bus_listener::update_op_mode() { }
