#include "event_device.h"

#include <algorithm>

using krel::sorn::base_guard;
using krel::sorn::reference;

event_device::~event_device()
{
    base_guard hold(this);
    m_listeners.clear();
}

template <typename call_type>
void event_device::fan_out(const call_type& call) const
{
    base_guard hold(this);
    // A copy: a listener may detach (itself or another) from inside its notification.
    const std::deque<device_listener*> listeners = m_listeners;
    for (device_listener* listener : listeners)
        call(*listener);
}

void event_device::mount()
{
    base_guard hold(this);
    const reference<event_device> self(this);
    fan_out([&self](device_listener& l) { l.mount(self); });
}

void event_device::unmount()
{
    base_guard hold(this);
    fan_out([](device_listener& l) { l.unmount(); });
    m_listeners.clear();
}

void event_device::update_clock() { fan_out([](device_listener& l) { l.update_clock(); }); }
void event_device::update_rx_locked() { fan_out([](device_listener& l) { l.update_rx_locked(); }); }
void event_device::update_locked() { fan_out([](device_listener& l) { l.update_locked(); }); }
void event_device::update_tx_locked() { fan_out([](device_listener& l) { l.update_tx_locked(); }); }
void event_device::update_nickname() { fan_out([](device_listener& l) { l.update_nickname(); }); }
void event_device::update_idx() { fan_out([](device_listener& l) { l.update_idx(); }); }
void event_device::update_state() { fan_out([](device_listener& l) { l.update_state(); }); }
void event_device::update_rx() { fan_out([](device_listener& l) { l.update_rx(); }); }
void event_device::update_tx() { fan_out([](device_listener& l) { l.update_tx(); }); }

void event_device::update_user(krel::sorn::DEVICE_NOTIFICATION bits)
{
    fan_out([bits](device_listener& l) { l.update_user(bits); });
}

void event_device::firmware_progress(krel::uint32 percent, krel::sorn::FL_OP_ENUM op) const
{
    fan_out([percent, op](device_listener& l) { l.firmware_progress(percent, op); });
}

void event_device::attach(device_listener* listener)
{
    base_guard hold(this);
    m_listeners.push_back(listener);
    const reference<event_device> self(this);
    listener->mount(self);
}

void event_device::detach(device_listener* listener)
{
    // Not a guard on `this`: the release of `self` below may delete this object, and the lock
    // is let go after that.
    krel::sorn::base_lock::scoped hold;
    // The listener's handle may be the last root of this device: keep it alive until done here.
    const reference<event_device> self(this);
    listener->unmount();
    auto entry = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (entry != m_listeners.end())
        m_listeners.erase(entry);
}

std::deque<device_listener*> event_device::listeners() const
{
    base_guard hold(this);
    return m_listeners;
}
