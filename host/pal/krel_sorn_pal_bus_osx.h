#pragma once
// krel::sorn::bus_impl: the kit's side of one instance of the driver object "ZelkFireWire",
// which stands for one FireWire bus with up to five devices.
//
// It opens the driver's user client, checks the interface version, registers for the driver's
// six events, mirrors the bus state in two caches (the current one and the one last reported)
// and turns every difference into an update_ notification. It offers getters of the cached
// state, the setters (clock, sync source, operation mode, master), the raw request `ioctl` that
// every kit object uses to reach the driver, and a ready flag that follows the driver's
// interface-ready event.
//
// krel::sorn::bus<T> (krel_sorn_bus.h) adds the device list; the application's event_bus
// forwards the notifications to its listeners.
//
// Events: the system object's notification port delivers the driver's events on the
// notification thread to the static callbacks below. Each bus registers under an entry of a
// process-wide table of eight; the refcon is generation << 16 | entry, so events of a bus that
// closed, reopened or is being deleted are dropped.
//
// Threads: `open`, `close`, `fetch` and the callbacks hold base_lock; `ioctl` takes no kit lock
// (the driver serialises its selectors itself). Getters and setters may be called from any
// thread; getters read the cache under base_lock. The ready flag has its own mutex so that
// `ready_wait` can block without base_lock; never call it on the notification thread.
// Held through krel::sorn::reference; deleted through its virtual destructor.

#include "krel_exception.h"
#include "krel_sorn_base.h"
#include "krel_sorn_ioctl.h"
#include "krel_sorn_reference.h"

#include <IOKit/IOKitLib.h>

#include <deque>
#include <pthread.h>
#include <string>

namespace krel::sorn {

class system_impl;

class bus_impl : public base {
public:
    // No operation of this system creates one; the type exists for channels(bool).
    struct channel {
        std::string name;
    };
    // One snapshot of the bus.
    struct cache {
        std::deque<channel> m_channels[2];
        uint32 m_clients = 0;
        // rate, sync, master, op_mode, io_size, nickname
        uint8 m_readonly[6] = {};
        ioctl::BUS_CONFIG m_config;
        uint32 m_op_mode;
        cache();
    };

    // Entries of the bus callback table; kNoSlot: no entry.
    static constexpr uint16 kCallbackSlots = 8;
    static constexpr uint16 kNoSlot = 8;

    bus_impl();

    //==== Virtual operations in slot order

    virtual void init(system_impl* system, io_service_t service);
    // Connects (closing an earlier connection first), checks the interface version and registers
    // for the events. With all eight table entries taken it stays connected without events.
    // After an earlier connection the next interface-ready reads the configuration, the device
    // list and every device again: what the driver announced to that connection is lost.
    virtual void open();
    virtual uint32 driver_version() const;
    virtual bool add(DEVICE_INFO& info) = 0;
    // Whether a listed device of the cached configuration has this GUID.
    virtual bool exists(uint64 guid) const;
    // Waits at most `timeout` ms (each wait afresh) for the ready flag; xptn_device_timeout.
    virtual void ready_wait();
    virtual void ready_set();
    virtual void ready_clear();
    virtual io_service_t id() const;
    virtual uint32 clients() const;
    virtual bool rate_readonly() const;
    virtual bool sync_readonly() const;
    virtual bool master_readonly() const;
    virtual bool op_mode_readonly() const;
    virtual bool io_size_readonly() const;
    virtual bool nickname_readonly() const;
    virtual CLOCK clock() const;
    // Setters: nothing for the cached value while the cache is current; otherwise one request
    // (the cache follows through the driver's events).
    virtual void clock(CLOCK clock);
    virtual std::string clock_name(CLOCK clock) const;
    virtual uint32 clock_caps() const;
    virtual SYNC sync() const;
    virtual void sync(SYNC sync);
    virtual std::string sync_name(SYNC sync) const;
    virtual uint32 sync_caps() const;
    // One request. Returns for success and for "not open" (the output then untouched);
    // xptn_internal_interface for a bad argument, xptn_driver for any other failure. The
    // setters' selectors clear the ready flag first.
    virtual void ioctl(uint32 selector, const void* in, uint32 in_size, void* out, uint32 out_size);
    virtual uint32 op_mode() const;
    virtual void op_mode(uint32 mode);
    virtual uint64 master() const;
    virtual void master(uint64 guid);
    virtual void latency(uint32 input_extra, uint32 output_extra);
    // Receives the errors of the event callbacks; nothing here.
    virtual void exception(const krel::exception::base& error);
    // Calls the notification of every field that changed since the last update; true when any.
    virtual bool update();
    virtual void update_devices();
    virtual void update_devicelist();
    // Reads the configuration and the operation mode into the current cache.
    virtual void fetch();
    virtual void fetch_devices() = 0;
    // `add` for every listed device; true when one was added.
    virtual bool fetch_devicelist();
    virtual void timeout(uint32 ms);
    virtual std::deque<channel> channels(bool second);
    virtual void progress(uint32, uint32) const;
    virtual void update_clients();
    virtual void update_rate_readonly();
    virtual void update_sync_readonly();
    virtual void update_master_readonly();
    virtual void update_op_mode_readonly();
    virtual void update_io_size_readonly();
    virtual void update_nickname_readonly();
    virtual ioctl::NOTIFICATION_QUADLETS fetch_notifications();
    virtual void update_clock();
    virtual void update_clock_caps();
    virtual void update_sync();
    virtual void update_sync_names();
    virtual void update_sync_caps();
    virtual void update_master();
    virtual void update_op_mode();
    // Closes, releases the service, then the system handle.
    virtual ~bus_impl();

    //==== Non-virtual

    // Unregisters and disconnects; nothing while closed.
    void close();
    ioctl::BUS_ERROR errors();
    void clear_errors();

    // The cached configuration (a copy, under base_lock).
    ioctl::BUS_CONFIG config() const;
    bool is_open() const;
    bool is_ready();
    uint16 callback_slot() const;

    //==== The driver's events (IOAsyncCallback form; refcon: generation << 16 | entry)

    static void bus_callback_notification_arrival_removal(void* refcon, IOReturn result, void** args, uint32_t count);
    static void bus_callback_notification_bus_reset(void* refcon, IOReturn result, void** args, uint32_t count);
    static void bus_callback_notification_changed(void* refcon, IOReturn result, void** args, uint32_t count);
    static void bus_callback_notification_interface_ready(void* refcon, IOReturn result, void** args, uint32_t count);
    static void bus_callback_notification_device(void* refcon, IOReturn result, void** args, uint32_t count);

protected:
    uint32 m_timeout = 5000;
    uint32 m_driver_version = 0;
    cache m_cache[2];
    reference<system_impl> m_system; // referrer: this bus
    io_connect_t m_hBus = 0;
    io_service_t m_id = 0;
    uint16 m_slot = kNoSlot;
    uint8 m_ready = 1;
    pthread_cond_t m_ready_cond;
    pthread_mutex_t m_ready_mutex;
    uint8 m_config_changed = 0;
    uint8 m_devicelist_changed = 0;
    // A setting went out since the last interface-ready (set under base_lock).
    uint8 m_change_sent = 0;
    // The driver announced a configuration change since this bus's last setting went out (under
    // base_lock). The driver announces a setting it takes before the restart that ends with its
    // interface-ready; an interface-ready before that announcement was sent before it took it.
    uint8 m_change_announced = 0;
    // The last setting that went out: its selector and value (under base_lock).
    uint32 m_sent_selector = 0;
    uint64 m_sent_value = 0;
    // The connection was made anew since the devices last read everything (under base_lock):
    // the notification bits the driver kept for the one before went with it.
    uint8 m_devices_unread = 0;

private:
    // Whether the cache shows the driver's settings: the ready flag is set (no restart of this
    // bus's own change or of a bus reset is under way) and no configuration change was announced
    // since the last read. Called with base_lock held.
    bool cache_is_current();
    // Whether the current cache holds the value of the last setting that went out.
    bool cache_holds_sent_setting() const;
    // Whether `selector` changes a setting the driver restarts streaming for.
    static bool is_setting(uint32 selector);

    template <typename action_type>
    static void dispatch(void* refcon, const char* function, const action_type& action);
    void on_interface_ready();
};

} // namespace krel::sorn
