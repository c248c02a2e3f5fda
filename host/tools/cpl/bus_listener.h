#pragma once
// bus_listener: what a user-interface component derives from to follow one bus.
//
// `event_bus::attach(listener)` lists the listener and mounts it with a handle on the bus;
// `detach` unmounts it. The listener keeps that handle (a root) while it follows the bus, so the
// bus stays alive while it is shown. Every notification does nothing by default; override the
// ones you need.
//
// Threads: notifications and the mount / unmount of bus creation and removal come on the
// notification thread with base_lock held: copy what you need and post to the message thread;
// never draw or wait for the message thread there. attach, detach and the destructor run on the
// message thread. Read the followed bus only through `bus()`, which copies the handle under
// base_lock: the notification thread may let go of it at any time.
//
// A derived listener whose overrides use its own members detaches itself in its own destructor
// (the root's destructor runs after those members are gone).

#include <krel_sorn_reference.h>

class event_bus;

class bus_listener {
public:
    bus_listener();

    // Keeps `bus` (an empty handle changes nothing).
    virtual void mount(krel::sorn::reference<event_bus> bus);
    // Lets go of the bus.
    virtual void unmount();
    virtual void update_clients();
    virtual void update_rate_readonly();
    virtual void update_sync_readonly();
    virtual void update_master_readonly();
    virtual void update_op_mode_readonly();
    virtual void update_io_size_readonly();
    virtual void update_nickname_readonly();
    virtual void update_clock();
    virtual void update_clock_caps();
    virtual void update_sync();
    virtual void update_sync_names();
    virtual void update_sync_caps();
    virtual void update_devicelist();
    virtual void update_devices();
    virtual void update_master();
    virtual void update_op_mode();
    // Detaches from the followed bus, if any.
    virtual ~bus_listener();

    bus_listener(const bus_listener&) = delete;
    bus_listener& operator=(const bus_listener&) = delete;

    // A root handle on the followed bus (empty while none), copied under base_lock.
    krel::sorn::reference<event_bus> bus() const;

protected:
    krel::sorn::reference<event_bus> m_bus;
};
