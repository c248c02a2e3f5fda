#pragma once
// krel::sorn::bus<T>: a bus with its devices, objects of the device class T (a
// krel::sorn::device), kept as counted handles sorted by GUID (unsigned, ascending), one per
// GUID. It creates, opens, mounts, refreshes and drops them as the driver's device list changes.
//
// Threads: every walk or change of the device list holds base_lock (`add` relies on its caller
// holding it). Driver events run these operations on the notification thread; the user
// interface calls `find` on the message thread.

#include "krel_sorn_log.h"
#include "krel_sorn_pal_bus_osx.h"
#include "krel_sorn_reference.h"

#include <algorithm>
#include <deque>
#include <string>

namespace krel::sorn {

template <typename T>
class bus : public bus_impl {
public:
    bus() { KREL_SORN_TRACE(log::kFileBusTemplate, this, 0, 0, 0); }
    ~bus() override
    {
        KREL_SORN_TRACE(log::kFileBusTemplate, this, 0, 0, 0);
        base_guard hold(this);
        if (m_mounted)
            KREL_SORN_ERROR(log::kFileBusTemplate, this, 0, 0, 0);
        // Dropped here, under the lock, so that no event callback walks a list being destroyed.
        m_devices.clear();
    }

    // Creates, opens and lists a device unless its GUID is listed; true when it listed one.
    // An error of the device's open or first fetch goes to the caller, the device unlisted.
    bool add(DEVICE_INFO& info) override
    {
        base_guard hold(this);
        auto position = std::find_if(m_devices.begin(), m_devices.end(),
                                     [&info](const reference<T>& device) { return device->guid() >= info.guid64; });
        if (position != m_devices.end() && (*position)->guid() == info.guid64)
            return false;
        const std::size_t index = std::size_t(position - m_devices.begin());
        T* made = new_device(info.guid64);
        if (!made)
            return false;
        reference<T> device(made, this);
        device->open(this, info);
        device->fetch(info, kKREL_SORN_DEVICE_NOTIFICATION_ALL);
        m_devices.insert(m_devices.begin() + std::ptrdiff_t(index), device);
        device->mount();
        return true;
    }

    // `update` on every listed device.
    void update_devices() override
    {
        base_guard hold(this);
        for (std::size_t i = 0; i < m_devices.size(); ++i)
            m_devices[i]->update();
    }

    // The driver's notification bits, then `fetch` on every listed device of the configuration;
    // after a new connection also `refetch`, since the bits the driver gave the old one are lost.
    void fetch_devices() override
    {
        const ioctl::NOTIFICATION_QUADLETS bits = fetch_notifications();
        base_guard hold(this);
        const bool unread = m_devices_unread != 0;
        const ioctl::BUS_CONFIG& config = m_cache[0].m_config;
        const uint32 count = std::min(config.device_count, kKREL_SORN_DEVICES);
        for (uint32 i = 0; i < count; ++i) {
            const DEVICE_INFO& entry = config.devices[i];
            reference<T> device = find(entry.guid64);
            if (!device)
                continue;
            // A slot outside the table has no bits of its own; the device's fetch refuses it
            // where it needs one.
            const DEVICE_NOTIFICATION slot_bits = entry.idx < kKREL_SORN_DEVICES ? bits.quadlets[entry.idx] : 0;
            device->fetch(entry, slot_bits);
            if (unread)
                device->refetch();
        }
        // Only once every device has read: after a failure the next fetch reads them all again.
        m_devices_unread = 0;
    }

    // Drops (after unmounting) the devices that left the configuration, then adds new ones;
    // true when one was added.
    bool fetch_devicelist() override
    {
        base_guard hold(this);
        for (std::size_t i = 0; i < m_devices.size();) {
            if (exists(m_devices[i]->guid())) {
                ++i;
                continue;
            }
            m_devices[i]->unmount();
            m_devices.erase(m_devices.begin() + std::ptrdiff_t(i));
        }
        return bus_impl::fetch_devicelist();
    }

    virtual void mount()
    {
        KREL_SORN_TRACE(log::kFileBusTemplate, this, 0, 0, 0);
        base_guard hold(this);
        m_mounted = 1;
    }

    virtual void unmount()
    {
        KREL_SORN_TRACE(log::kFileBusTemplate, this, 0, 0, 0);
        base_guard hold(this);
        if (!m_mounted)
            return;
        m_mounted = 0;
        for (std::size_t i = 0; i < m_devices.size(); ++i)
            m_devices[i]->unmount();
    }

    // The device with this GUID, or an empty handle; the handle counts with this bus as referrer.
    virtual reference<T> find(unsigned long long guid) const
    {
        base_guard hold(this);
        for (const reference<T>& device : m_devices)
            if (device->guid() == guid)
                return device;
        return reference<T>();
    }

    // The first device (lowest GUID) with exactly this nickname, or an empty handle.
    virtual reference<T> find(std::string nickname) const
    {
        base_guard hold(this);
        for (const reference<T>& device : m_devices)
            if (device->nickname() == nickname)
                return device;
        return reference<T>();
    }

    // A new device; it learns its GUID in `open`.
    virtual T* new_device(unsigned long long) const { return new T(); }

    // The listed devices in GUID order (copies, counted with this bus as referrer).
    std::deque<reference<T>> devices() const
    {
        base_guard hold(this);
        return m_devices;
    }
    bool mounted() const
    {
        base_guard hold(this);
        return m_mounted != 0;
    }

protected:
    std::deque<reference<T>> m_devices;
    uint8 m_mounted = 0;
};

} // namespace krel::sorn
