#pragma once
// event_device: the control panel's device class (an EAP device). It forwards every change
// notification of the device, and the progress of its firmware operations, to its attached
// device_listener objects, in attach order; listeners are not owned.
//
// Threads: every fan-out, attach and detach holds base_lock. Change notifications run on the
// notification thread, firmware progress on the thread of the firmware operation.

#include "device_listener.h"

#include <sorn_eap_device.h>

#include <deque>

class event_device : public krel::sorn::eap_device {
public:
    event_device() = default;
    // Forgets the listeners without calling them.
    ~event_device() override;

    // Mounts every listener with a handle on this device.
    void mount() override;
    // Unmounts every listener and forgets them (see event_bus::unmount).
    void unmount() override;
    void update_clock() override;
    void update_rx_locked() override;
    void update_locked() override;
    void update_tx_locked() override;
    void update_nickname() override;
    void update_idx() override;
    void update_state() override;
    void update_rx() override;
    void update_tx() override;
    void update_user(krel::sorn::DEVICE_NOTIFICATION bits) override;
    void firmware_progress(krel::uint32 percent, krel::sorn::FL_OP_ENUM op) const override;

    // Lists `listener` and mounts it with a handle on this device.
    virtual void attach(device_listener* listener);
    // Unmounts `listener` and removes its first entry (none: the list stays as it is).
    virtual void detach(device_listener* listener);

    std::deque<device_listener*> listeners() const;

protected:
    std::deque<device_listener*> m_listeners;

private:
    template <typename call_type>
    void fan_out(const call_type& call) const;
};
