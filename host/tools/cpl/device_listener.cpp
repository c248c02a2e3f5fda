/*
 * Keeps one root handle on the followed device. Every notification override defaults to doing
 * nothing.
 */
#include "device_listener.h"

#include "event_device.h"

device_listener::device_listener() = default;

device_listener::~device_listener()
{
    // Under base_lock, so no notification or firmware progress runs between the check and the
    // detach. detach calls unmount, which already resets the handle.
    krel::sorn::base_lock::scoped hold;
    if (m_device)
        m_device->detach(this);
    m_device.reset();
}

void device_listener::mount(krel::sorn::reference<event_device> device)
{
    // An empty handle leaves any device already kept in place.
    if (device)
        m_device = device;
}

void device_listener::unmount() { m_device.reset(); }

krel::sorn::reference<event_device> device_listener::device() const { return m_device; }

void device_listener::update_nickname() { }
void device_listener::update_idx() { }
void device_listener::update_state() { }
void device_listener::update_clock() { }
void device_listener::update_rx() { }
void device_listener::update_tx() { }
void device_listener::update_rx_locked() { }
void device_listener::update_tx_locked() { }
void device_listener::update_locked() { }
void device_listener::firmware_progress(krel::uint32, krel::sorn::FL_OP_ENUM) const { }
void device_listener::update_user(krel::sorn::DEVICE_NOTIFICATION) { }
