// krel::sorn::bus_impl: connection, registration, requests, the ready flag and the event
// callbacks. The caches' fetch and update are in krel_sorn_pal_bus_fetch.cpp.

#include "krel_sorn_pal_bus_osx.h"

#include "darwin_pthread_np.h"
#include "krel_sorn_log.h"
#include "krel_sorn_mutex.h"
#include "krel_sorn_pal_system_osx.h"
#include "krel_sorn_xptn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace krel::sorn {

namespace {

// The bus callback table: which bus an event's refcon names. Guarded by base_lock.
struct callback_entry {
    bus_impl* bus = nullptr;
    uint16 generation = 0;
};
callback_entry g_callback_table[bus_impl::kCallbackSlots];
uint16 g_callback_generation = 2000;

constexpr uint32 make_refcon(uint16 generation, uint16 index) { return uint32(generation) << 16 | index; }

} // namespace

bus_impl::cache::cache()
{
    // All ones: nothing is known yet, so the first update reports every field the driver gives.
    std::memset(&m_config, 0xFF, sizeof(m_config));
    m_op_mode = 0xFFFFFFFF;
}

bus_impl::bus_impl()
    : m_system(nullptr, this)
{
    KREL_THROW_IF(xptn_resource, pthread_mutex_init(&m_ready_mutex, nullptr) != 0);
    if (pthread_cond_init(&m_ready_cond, nullptr) != 0) {
        pthread_mutex_destroy(&m_ready_mutex);
        KREL_THROW(xptn_resource, pthread_cond_init(&m_ready_cond, nullptr) != 0);
    }
}

bus_impl::~bus_impl()
{
    {
        base_guard hold(this);
        close();
        if (m_id)
            IOObjectRelease(m_id);
        m_id = 0;
    }
    pthread_cond_destroy(&m_ready_cond);
    pthread_mutex_destroy(&m_ready_mutex);
}

void bus_impl::init(system_impl* system, io_service_t service)
{
    KREL_SORN_TRACE(log::kFileBus, this, service, 0, 0);
    base_guard hold(this);
    m_system = system;
    if (service)
        IOObjectRetain(service);
    if (m_id)
        IOObjectRelease(m_id);
    m_id = service;
}

void bus_impl::open()
{
    base_guard hold(this);
    KREL_SORN_TRACE(log::kFileBus, this, m_id, 0, 0);
    // A connection made anew loses what the driver announced to the one before: its queued
    // events, and the notification bits the driver kept for it. The next interface-ready reads
    // the configuration, the device list and every device's readings again.
    if (m_hBus) {
        m_config_changed = 1;
        m_devicelist_changed = 1;
        m_devices_unread = 1;
        // The announcement of a setting sent on the connection before may have gone with it.
        m_change_announced = 1;
    }
    close();
    KREL_THROW_IF(xptn_internal, !m_system);

    kern_return_t err = IOServiceOpen(m_id, mach_task_self(), 0, &m_hBus);
    if (err != kIOReturnSuccess) {
        m_hBus = 0;
        KREL_THROW(xptn_device, IOServiceOpen(m_id, mach_task_self(), 0, &m_hBus));
    }
    err = IOConnectSetNotificationPort(m_hBus, 0, IONotificationPortGetMachPort(m_system->notification_port()), 0);
    KREL_THROW_IF(xptn_resource, err != kIOReturnSuccess);

    m_driver_version = 0;
    uint64_t version[2] = { 0, 0 };
    uint32_t outputs = 2;
    err = IOConnectCallScalarMethod(m_hBus, ioctl::kIoctlGetVersion, nullptr, 0, version, &outputs);
    KREL_THROW_IF(xptn_driver_version, err == kIOReturnBadArgument);
    KREL_THROW_IF(xptn_driver, err != kIOReturnSuccess);
    m_driver_version = uint32(version[0]);
    if (version[1] != kIoctlAPIVersion) {
        KREL_SORN_ERROR(log::kFileBus, this, kIoctlAPIVersion, version[1], 0);
        KREL_THROW(xptn_driver_version, version[1]!=kIoctlAPIVersion);
    }

    uint16 index = 0;
    while (index < kCallbackSlots && g_callback_table[index].bus)
        ++index;
    if (index == kCallbackSlots)
        return; // connected, but without events
    const uint16 generation = g_callback_generation++;
    g_callback_table[index] = { this, generation };
    m_slot = index;

    ioctl::BUS_NOTIFICATION_CALLBACKS callbacks {};
    callbacks.callback[kBusNotificationDeviceArrival] = reinterpret_cast<uintptr_t>(&bus_callback_notification_arrival_removal);
    callbacks.callback[kBusNotificationDeviceRemoval] = reinterpret_cast<uintptr_t>(&bus_callback_notification_arrival_removal);
    callbacks.callback[kBusNotificationBusReset] = reinterpret_cast<uintptr_t>(&bus_callback_notification_bus_reset);
    callbacks.callback[kBusNotificationConfigChanged] = reinterpret_cast<uintptr_t>(&bus_callback_notification_changed);
    callbacks.callback[kBusNotificationInterfaceReady] = reinterpret_cast<uintptr_t>(&bus_callback_notification_interface_ready);
    callbacks.callback[kBusNotificationDeviceChanged] = reinterpret_cast<uintptr_t>(&bus_callback_notification_device);
    callbacks.refcon = make_refcon(generation, index);
    callbacks.pointer_bits = 64;
    err = IOConnectCallStructMethod(m_hBus, ioctl::kIoctlBusNotificationsSet, &callbacks, sizeof(callbacks), nullptr, nullptr);
    KREL_THROW_IF(xptn_driver, err != kIOReturnSuccess);
}

void bus_impl::close()
{
    base_guard hold(this);
    if (!m_hBus)
        return;
    KREL_SORN_TRACE(log::kFileBus, this, m_slot, 0, 0);
    if (m_slot < kCallbackSlots) {
        g_callback_table[m_slot].bus = nullptr;
        m_slot = kNoSlot;
        const ioctl::BUS_NOTIFICATION_CALLBACKS none {};
        IOConnectCallStructMethod(m_hBus, ioctl::kIoctlBusNotificationsSet, &none, sizeof(none), nullptr, nullptr);
    }
    IOConnectSetNotificationPort(m_hBus, 0, MACH_PORT_NULL, 0);
    IOServiceClose(m_hBus);
    m_hBus = 0;
}

void bus_impl::ioctl(uint32 selector, const void* in, uint32 in_size, void* out, uint32 out_size)
{
    KREL_SORN_DETAIL(log::kFileBus, this, selector, in_size, out_size);
    // The driver restarts streaming for a setting and announces the end with interface-ready.
    if (is_setting(selector))
        ready_clear();
    size_t out_count = out_size;
    kern_return_t err;
    {
        // The notification thread renews the connection when a device comes or goes (open()
        // under this lock): a call made meanwhile must not go out on the handle just closed.
        base_guard hold(this);
        err = IOConnectCallStructMethod(m_hBus, selector, in, in_size, out, out ? &out_count : nullptr);
        // Until the next interface-ready reads the driver again, the cache may hold a value from
        // before this change: an interface-ready still on its way from before it would otherwise
        // set the ready flag again without a read, and a setter would take the cache at its word.
        // Marked under the lock the event callbacks hold, so no such callback runs in between.
        if (err == kIOReturnSuccess && is_setting(selector)) {
            m_change_sent = 1;
            m_change_announced = 0;
            m_sent_selector = selector;
            m_sent_value = 0;
            if (in_size == sizeof(uint32)) {
                uint32 value = 0;
                std::memcpy(&value, in, sizeof(value));
                m_sent_value = value;
            } else if (in_size == sizeof(uint64)) {
                std::memcpy(&m_sent_value, in, sizeof(m_sent_value));
            }
        }
    }
    if (err == kIOReturnSuccess || err == kIOReturnNotOpen)
        return;
    if (err == kIOReturnBadArgument) {
        KREL_SORN_ERROR(log::kFileBus, this, selector, err, 0);
        KREL_THROW(xptn_internal_interface, err==kIOReturnBadArgument);
    }
    KREL_SORN_ERROR(log::kFileBus, this, selector, err, 0);
    KREL_THROW(xptn_driver, err!=kIOReturnSuccess);
}

//==== Getters and setters

uint32 bus_impl::driver_version() const
{
    base_guard hold(this);
    return m_driver_version;
}

bool bus_impl::exists(uint64 guid) const
{
    base_guard hold(this);
    const ioctl::BUS_CONFIG& config = m_cache[0].m_config;
    const uint32 count = std::min(config.device_count, kKREL_SORN_DEVICES);
    for (uint32 i = 0; i < count; ++i)
        if (config.devices[i].guid64 == guid)
            return true;
    return false;
}

io_service_t bus_impl::id() const { return m_id; }

uint32 bus_impl::clients() const
{
    base_guard hold(this);
    return m_cache[0].m_clients;
}

bool bus_impl::rate_readonly() const { base_guard hold(this); return m_cache[0].m_readonly[0]; }
bool bus_impl::sync_readonly() const { base_guard hold(this); return m_cache[0].m_readonly[1]; }
bool bus_impl::master_readonly() const { base_guard hold(this); return m_cache[0].m_readonly[2]; }
bool bus_impl::op_mode_readonly() const { base_guard hold(this); return m_cache[0].m_readonly[3]; }
bool bus_impl::io_size_readonly() const { base_guard hold(this); return m_cache[0].m_readonly[4]; }
bool bus_impl::nickname_readonly() const { base_guard hold(this); return m_cache[0].m_readonly[5]; }

CLOCK bus_impl::clock() const
{
    base_guard hold(this);
    return CLOCK(m_cache[0].m_config.clock);
}

void bus_impl::clock(CLOCK clock)
{
    {
        base_guard hold(this);
        if (clock == m_cache[0].m_config.clock && cache_is_current())
            return;
    }
    const uint32 value = clock;
    ioctl(ioctl::kIoctlSetClock, &value, sizeof(value), nullptr, 0);
}

std::string bus_impl::clock_name(CLOCK clock) const
{
    static const char* const names[] = {
        "32kHz", "44.1kHz", "48kHz", "88.2kHz", "96kHz", "176.4kHz", "192kHz",
        "Any Lo(32-48kHz)", "Any Mid(88.1-96kHz)", "Any Hi(176-192kHz)",
    };
    return uint32(clock) < std::size(names) ? names[clock] : "Invalid (None)";
}

uint32 bus_impl::clock_caps() const
{
    base_guard hold(this);
    return m_cache[0].m_config.clock_caps;
}

SYNC bus_impl::sync() const
{
    base_guard hold(this);
    return SYNC(m_cache[0].m_config.sync);
}

void bus_impl::sync(SYNC sync)
{
    {
        base_guard hold(this);
        if (sync == m_cache[0].m_config.sync && cache_is_current())
            return;
    }
    const uint32 value = sync;
    ioctl(ioctl::kIoctlSetSync, &value, sizeof(value), nullptr, 0);
}

std::string bus_impl::sync_name(SYNC sync) const
{
    if (uint32(sync) >= ioctl::kClockSourceNameCount)
        return {};
    base_guard hold(this);
    const char* name = m_cache[0].m_config.sync_names[sync];
    return std::string(name, strnlen(name, ioctl::kClockSourceNameBytes));
}

uint32 bus_impl::sync_caps() const
{
    base_guard hold(this);
    return m_cache[0].m_config.sync_caps;
}

bool bus_impl::is_setting(uint32 selector)
{
    switch (selector) {
    case ioctl::kIoctlSetClock:
    case ioctl::kIoctlSetSync:
    case ioctl::kIoctlSetMaster:
    case ioctl::kIoctlSetOpMode:
        return true;
    default:
        return false;
    }
}

bool bus_impl::cache_holds_sent_setting() const
{
    const cache& current = m_cache[0];
    switch (m_sent_selector) {
    case ioctl::kIoctlSetClock:
        return current.m_config.clock == m_sent_value;
    case ioctl::kIoctlSetSync:
        return current.m_config.sync == m_sent_value;
    case ioctl::kIoctlSetMaster:
        return current.m_config.master == m_sent_value;
    case ioctl::kIoctlSetOpMode:
        return current.m_op_mode == m_sent_value;
    default:
        return true;
    }
}

bool bus_impl::cache_is_current()
{
    // Otherwise a change is under way that the cache has not read yet: a value equal to the
    // cache may differ from what the driver holds now (the driver answers a value it holds with
    // success and no restart).
    return !m_config_changed && !m_change_sent && is_ready();
}

uint32 bus_impl::op_mode() const
{
    base_guard hold(this);
    return m_cache[0].m_op_mode;
}

void bus_impl::op_mode(uint32 mode)
{
    {
        base_guard hold(this);
        if (mode == m_cache[0].m_op_mode && cache_is_current())
            return;
    }
    ioctl(ioctl::kIoctlSetOpMode, &mode, sizeof(mode), nullptr, 0);
}

uint64 bus_impl::master() const
{
    base_guard hold(this);
    return m_cache[0].m_config.master;
}

void bus_impl::master(uint64 guid)
{
    {
        base_guard hold(this);
        if (guid == m_cache[0].m_config.master && cache_is_current())
            return;
    }
    ioctl(ioctl::kIoctlSetMaster, &guid, sizeof(guid), nullptr, 0);
}

void bus_impl::latency(uint32 input_extra, uint32 output_extra)
{
    const ioctl::REPORTED_LATENCY extra { input_extra, output_extra };
    ioctl(ioctl::kIoctlAddToReportedLatency, &extra, sizeof(extra), nullptr, 0);
}

ioctl::BUS_ERROR bus_impl::errors()
{
    ioctl::BUS_ERROR counts {};
    ioctl(ioctl::kIoctlGetAudioErrorCount, nullptr, 0, &counts, sizeof(counts));
    return counts;
}

void bus_impl::clear_errors() { ioctl(ioctl::kIoctlClearAudioErrorCount, nullptr, 0, nullptr, 0); }

ioctl::NOTIFICATION_QUADLETS bus_impl::fetch_notifications()
{
    // Zeroed: a driver without provider answers "not open" and leaves the record as it is.
    ioctl::NOTIFICATION_QUADLETS bits {};
    ioctl(ioctl::kIoctlGetNotificationQuadlets, nullptr, 0, &bits, sizeof(bits));
    return bits;
}

void bus_impl::timeout(uint32 ms)
{
    base_guard hold(this);
    m_timeout = ms;
}

std::deque<bus_impl::channel> bus_impl::channels(bool second)
{
    base_guard hold(this);
    return m_cache[0].m_channels[second ? 1 : 0];
}

ioctl::BUS_CONFIG bus_impl::config() const
{
    base_guard hold(this);
    return m_cache[0].m_config;
}

bool bus_impl::is_open() const
{
    base_guard hold(this);
    return m_hBus != 0;
}

uint16 bus_impl::callback_slot() const
{
    base_guard hold(this);
    return m_slot;
}

void bus_impl::exception(const krel::exception::base&) { }
void bus_impl::progress(uint32, uint32) const { }
void bus_impl::update_devices() { }
void bus_impl::update_devicelist() { }
void bus_impl::update_clients() { }
void bus_impl::update_rate_readonly() { }
void bus_impl::update_sync_readonly() { }
void bus_impl::update_master_readonly() { }
void bus_impl::update_op_mode_readonly() { }
void bus_impl::update_io_size_readonly() { }
void bus_impl::update_nickname_readonly() { }
void bus_impl::update_clock() { }
void bus_impl::update_clock_caps() { }
void bus_impl::update_sync() { }
void bus_impl::update_sync_names() { }
void bus_impl::update_sync_caps() { }
void bus_impl::update_master() { }
void bus_impl::update_op_mode() { }

//==== Ready flag

void bus_impl::ready_set()
{
    mutex hold(&m_ready_mutex);
    if (m_ready)
        return;
    m_ready = 1;
    KREL_THROW_IF(xptn_resource, pthread_cond_broadcast(&m_ready_cond) != 0);
}

void bus_impl::ready_clear()
{
    mutex hold(&m_ready_mutex);
    m_ready = 0;
}

bool bus_impl::is_ready()
{
    mutex hold(&m_ready_mutex);
    return m_ready != 0;
}

void bus_impl::ready_wait()
{
    mutex hold(&m_ready_mutex);
    while (!m_ready) {
        const timespec limit { time_t(m_timeout / 1000), long(m_timeout % 1000) * 1000000L };
        const int err = pthread_cond_timedwait_relative_np(&m_ready_cond, &m_ready_mutex, &limit);
        KREL_THROW_IF(xptn_device_timeout, err == ETIMEDOUT);
    }
}

//==== Event callbacks (notification thread)

template <typename action_type>
void bus_impl::dispatch(void* refcon, const char* function, const action_type& action)
{
    base_lock::scoped hold;
    const uintptr_t value = reinterpret_cast<uintptr_t>(refcon);
    const uint32 index = value & 0xFFFF;
    const uint16 generation = uint16(value >> 16);
    if (index >= kCallbackSlots)
        return;
    bus_impl* bus = g_callback_table[index].bus;
    // A bus that closed, reopened, or is being deleted (its derived parts may be gone already).
    if (!bus || g_callback_table[index].generation != generation || bus->deleting())
        return;
    KREL_SORN_TRACE(log::kFileBus, bus, index, generation, 0);
    base_guard again(bus);
    try {
        try {
            action(*bus);
        } catch (const krel::exception::base& error) {
            KREL_SORN_ERROR(log::kFileBus, bus, error.line, 0, 0);
            bus->exception(error);
        } catch (...) {
            KREL_SORN_ERROR(log::kFileBus, bus, 0, 0, 0);
            bus->exception(xptn_internal(__FILE__, __LINE__, function, xptn_internal::kDescription,
                                         xptn_internal::kChain));
        }
    } catch (...) {
        // An exception handler that raises: nothing may leave a run-loop callout.
    }
}

void bus_impl::bus_callback_notification_arrival_removal(void* refcon, IOReturn, void**, uint32_t)
{
    dispatch(refcon, KREL_FUNCTION_SIGNATURE, [](bus_impl& bus) {
        // A new connection, table entry and generation: events still queued for the old one are
        // dropped, and the driver answers the new registration with interface-ready once it is.
        bus.open();
        bus.m_config_changed = 1;
        bus.m_devicelist_changed = 1;
    });
}

void bus_impl::bus_callback_notification_bus_reset(void* refcon, IOReturn, void**, uint32_t)
{
    dispatch(refcon, KREL_FUNCTION_SIGNATURE, [](bus_impl& bus) { bus.ready_clear(); });
}

void bus_impl::bus_callback_notification_changed(void* refcon, IOReturn, void**, uint32_t)
{
    dispatch(refcon, KREL_FUNCTION_SIGNATURE, [](bus_impl& bus) {
        bus.m_config_changed = 1;
        bus.m_change_announced = 1;
    });
}

void bus_impl::bus_callback_notification_interface_ready(void* refcon, IOReturn, void**, uint32_t)
{
    dispatch(refcon, KREL_FUNCTION_SIGNATURE, [](bus_impl& bus) { bus.on_interface_ready(); });
}

void bus_impl::bus_callback_notification_device(void* refcon, IOReturn, void**, uint32_t)
{
    dispatch(refcon, KREL_FUNCTION_SIGNATURE, [](bus_impl& bus) {
        bus.fetch_devices();
        bus.update_devices();
    });
}

void bus_impl::on_interface_ready()
{
    // A failure stops the sequence; the flags not yet cleared stay for the next event.
    // A change this bus sent is read below like one the driver announced.
    const bool change_sent = m_change_sent != 0;
    if (change_sent)
        m_config_changed = 1;
    if (m_config_changed)
        fetch();
    if (m_devicelist_changed)
        fetch_devicelist();
    // The driver's answer to that change: this event came after the driver announced the change,
    // or the configuration just read holds the value sent (the driver held it already, and
    // announces nothing for it). Otherwise the event was sent before the driver took the change
    // and restarts for it: the values read are reported, but the driver is not ready, and its
    // own interface-ready is still to come. The change's flag is cleared here, before the
    // listeners run: a setter they call marks a change after this read.
    const bool answered = !change_sent || m_change_announced || cache_holds_sent_setting();
    if (answered)
        m_change_sent = 0;
    // The devices are refreshed from the configuration just read: a device notification that
    // came before it (a rename's own, or one during a streaming restart) copied the devices'
    // entries of the configuration before, and no other notification may follow.
    // The driver is ready whatever the refresh meets: a failed device fetch still sets the flag,
    // so that no setter waits out its time limit for an event that has already come.
    const bool refresh_devices = m_config_changed;
    if (refresh_devices) {
        try {
            fetch_devices();
        } catch (...) {
            if (answered)
                ready_set();
            throw;
        }
    }
    if (answered)
        ready_set();
    if (m_config_changed) {
        update();
        m_config_changed = 0;
    }
    if (m_devicelist_changed) {
        update_devicelist();
        update_devices();
        m_devicelist_changed = 0;
    } else if (refresh_devices) {
        update_devices();
    }
}

} // namespace krel::sorn
