#pragma once
// device_listener: what a user-interface component derives from to follow one device.
//
// `event_device::attach(listener)` lists the listener and mounts it with a handle on the device;
// `detach` unmounts it. The listener keeps that handle (a root) while it follows the device.
// Every notification does nothing by default; override the ones you need.
//
// Threads: notifications come on the notification thread, firmware progress on the thread that
// runs the firmware operation (the firmware worker), both with base_lock held: copy what you need
// and post to the message thread. attach, detach and the destructor run on the message thread.
// Read the followed device only through `device()`, which copies the handle under base_lock.
//
// A derived listener whose overrides use its own members detaches itself in its own destructor.

#include <krel_sorn_firmware_loader.h>
#include <krel_sorn_ioctl.h>
#include <krel_sorn_reference.h>

class event_device;

class device_listener {
public:
    device_listener();

    // Keeps `device` (an empty handle changes nothing).
    virtual void mount(krel::sorn::reference<event_device> device);
    // Lets go of the device.
    virtual void unmount();
    virtual void update_nickname();
    virtual void update_idx();
    virtual void update_state();
    virtual void update_clock();
    virtual void update_rx();
    virtual void update_tx();
    virtual void update_rx_locked();
    virtual void update_tx_locked();
    virtual void update_locked();
    virtual void firmware_progress(krel::uint32 progress, krel::sorn::FL_OP_ENUM operation) const;
    virtual void update_user(krel::sorn::DEVICE_NOTIFICATION bits);
    // Detaches from the followed device, if any.
    virtual ~device_listener();

    device_listener(const device_listener&) = delete;
    device_listener& operator=(const device_listener&) = delete;

    // A root handle on the followed device (empty while none), copied under base_lock.
    krel::sorn::reference<event_device> device() const;

protected:
    krel::sorn::reference<event_device> m_device;
};
