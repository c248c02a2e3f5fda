#pragma once
// krel::sorn::system<T>: the system object with its buses, objects of the bus class T (a
// krel::sorn::bus<...>), newest first. It creates a bus for every driver service that is
// published, drops the buses whose service has gone, and offers the factory `static_create`.
//
//   krel::sorn::reference<TheSystem> system = krel::sorn::system<event_bus>::static_create<TheSystem>();
//   ...
//   system->close();   // at the end of the application, then release the handle
//
// Threads: every walk or change of the bus list holds base_lock. The matching callback and the
// first scan run these operations on the notification thread; the user interface calls `find`
// and `close` on the message thread.

#include "krel_sorn_log.h"
#include "krel_sorn_pal_system_osx.h"
#include "krel_sorn_reference.h"

#include <deque>

namespace krel::sorn {

template <typename T>
class system : public system_impl {
public:
    system() { KREL_SORN_TRACE(log::kFileSystemTemplate, this, 0, 0, 0); }
    ~system() override
    {
        KREL_SORN_TRACE(log::kFileSystemTemplate, this, 0, 0, 0);
        base_guard hold(this);
        if (m_open)
            KREL_SORN_ERROR(log::kFileSystemTemplate, this, 0, 0, 0);
        m_buses.clear();
    }

    // Drops the buses whose service is gone (unmounting them first), then creates buses for new
    // services; true when the list changed.
    bool fetch_buslist() override
    {
        KREL_SORN_TRACE(log::kFileSystemTemplate, this, 0, 0, 0);
        base_guard hold(this);
        bool changed = false;
        for (std::size_t i = 0; i < m_buses.size();) {
            if (exists(m_buses[i]->id())) {
                ++i;
                continue;
            }
            m_buses[i]->unmount();
            m_buses.erase(m_buses.begin() + std::ptrdiff_t(i));
            changed = true;
        }
        if (system_impl::fetch_buslist())
            changed = true;
        return changed;
    }

    // `update_devices` on every bus.
    void update_buslist() override
    {
        KREL_SORN_TRACE(log::kFileSystemTemplate, this, 0, 0, 0);
        base_guard hold(this);
        for (std::size_t i = 0; i < m_buses.size(); ++i)
            m_buses[i]->update_devices();
    }

    // Creates, opens, reads and lists the bus of `service` unless it has one; true when it did.
    bool create_bus(unsigned int service) override
    {
        KREL_SORN_TRACE(log::kFileSystemTemplate, this, service, 0, 0);
        base_guard hold(this);
        if (find(service))
            return false;
        T* made = new_bus();
        if (!made)
            return false;
        reference<T> bus(made, this);
        bus->init(this, service);
        bus->open();
        bus->fetch();
        bus->fetch_devicelist();
        m_buses.push_front(bus);
        bus->ready_set();
        bus->mount();
        bus->update();
        bus->update_devicelist();
        return true;
    }

    // Unmounts and disconnects every bus; they stay listed until the system is destroyed.
    virtual void close()
    {
        KREL_SORN_TRACE(log::kFileSystemTemplate, this, 0, 0, 0);
        base_guard hold(this);
        for (std::size_t i = 0; i < m_buses.size(); ++i) {
            m_buses[i]->unmount();
            m_buses[i]->close();
        }
        m_open = 0;
    }

    virtual T* new_bus() const { return new T(); }

    // The bus of `service`, or an empty handle; the handle counts with this system as referrer.
    reference<T> find(unsigned int service) const
    {
        base_guard hold(this);
        for (const reference<T>& bus : m_buses)
            if (bus->id() == service)
                return bus;
        return reference<T>();
    }

    // The listed buses, newest first (copies, counted with this system as referrer).
    std::deque<reference<T>> buses() const
    {
        base_guard hold(this);
        return m_buses;
    }
    bool is_open() const
    {
        base_guard hold(this);
        return m_open != 0;
    }

    // Makes the application's system class U and runs `create` on it. When that fails the
    // system is closed and dropped (with the buses the first scan made) and the error goes on.
    template <typename U>
    static reference<U> static_create()
    {
        reference<U> made(new U());
        try {
            made->create();
        } catch (...) {
            made->close();
            throw;
        }
        return made;
    }

protected:
    std::deque<reference<T>> m_buses;
    uint8 m_open = 1;
};

} // namespace krel::sorn
