#pragma once
// event_bus: the control panel's bus class. It forwards every change notification of the bus to
// its attached bus_listener objects, in attach order; listeners are not owned (the user
// interface owns them), and a listener attached twice hears everything twice.
//
// Threads: every fan-out, attach and detach holds base_lock (recursive, so the driver-event
// callbacks that already hold it nest). Fan-outs run on the notification thread.

#include "bus_listener.h"
#include "event_device.h"

#include <krel_sorn_bus.h>

#include <deque>

class event_bus : public krel::sorn::bus<event_device> {
public:
    event_bus() = default;
    // Forgets the listeners without calling them.
    ~event_bus() override;

    // The devices' update first, then the listeners.
    void update_devices() override;
    void update_devicelist() override;
    void update_clients() override;
    void update_rate_readonly() override;
    void update_sync_readonly() override;
    void update_master_readonly() override;
    void update_op_mode_readonly() override;
    void update_io_size_readonly() override;
    void update_nickname_readonly() override;
    void update_clock() override;
    void update_clock_caps() override;
    void update_sync() override;
    void update_sync_names() override;
    void update_sync_caps() override;
    void update_master() override;
    void update_op_mode() override;
    // Marks the bus mounted and mounts every listener with a handle on it.
    void mount() override;
    // Unmounts the devices, then every listener, and forgets the listeners: a bus is never
    // mounted again, and a listener destroyed after this must not stay listed.
    void unmount() override;

    // Lists `listener` and mounts it with a handle on this bus.
    virtual void attach(bus_listener* listener);
    // Unmounts `listener` and removes its first entry (none: the list stays as it is).
    virtual void detach(bus_listener* listener);

    // The attached listeners in order (tests).
    std::deque<bus_listener*> listeners() const;

protected:
    std::deque<bus_listener*> m_listeners;

private:
    template <typename call_type>
    void fan_out(const call_type& call);
};
