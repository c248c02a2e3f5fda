#pragma once
// The process's table of IOKit object names: services, connections, iterators and notification
// ports all get names (mach_port_t values) from one counter, never reused.
//
// A service keeps its name for as long as this process holds a reference to it, so the same
// service always comes back as the same io_service_t (the bridge's id for it is mapped to the
// name). When the last reference goes, the bridge is told how many times the id was received,
// so it can forget the service once nothing of it is in flight.
//
// Threads: every call takes the table's lock; wire messages that a change calls for are sent
// after the lock is dropped (the Actions collected by the *_locked calls).

#include "NotificationPort.h"

#include <IOKit/IOKitLib.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace iokit {

class Objects {
public:
    enum class Kind { Service, Connection, Iterator };

    struct Object {
        Kind kind = Kind::Service;
        uint32_t refs = 1;
        uint64_t generation = 0; // the kernel link it came from
        uint32_t remote = 0;     // the bridge's id (service, connection)
        uint32_t received = 0;   // service: receptions not yet given back to the bridge
        // Iterator:
        std::deque<io_object_t> items; // each holds one reference
        // Notification iterator (generation 0: not registered with a running host):
        bool notification = false;
        iokit_wire::NotificationType type = iokit_wire::NotificationType::Publish;
        iokit_wire::Matching matching;
        std::weak_ptr<NotificationPort> port;
        mach_port_t port_name = 0;
        IOServiceMatchingCallback callback = nullptr;
        void* refcon = nullptr;
        bool armed = false;       // drained to its end since the last callback
        bool registering = false; // a registration with a host is under way
        // Termination notification: the services that match on the host now (one reference
        // each), followed through a publish notification of its own named `watch`, so that a
        // host that goes can be reported as the termination of each of them. Bridge ids seen
        // terminating while a registration is under way are kept apart: the watch's first
        // services may still name them.
        uint32_t watch = 0;
        std::vector<io_object_t> matched;
        std::vector<uint32_t> gone_while_registering;
    };

    // Messages for the bridge that a change of the table calls for, sent after unlocking.
    class Actions {
    public:
        ~Actions() { flush(); }
        void release_service(uint64_t generation, uint32_t remote, uint32_t count);
        void remove_notifier(uint64_t generation, uint32_t notifier);
        void flush();

    private:
        struct Action {
            bool release = true;
            uint64_t generation;
            uint32_t id;
            uint32_t count;
        };
        std::vector<Action> m_actions;
    };

    static Objects& instance();

    std::mutex& lock() { return m_lock; }

    // ---- with lock() held ---------------------------------------------------------------------
    Object* find_locked(io_object_t name, Kind kind);
    io_object_t add_locked(Object object);
    // The name of the service the bridge calls `remote` on the link of `generation`, with one
    // more reference (and one more reception) for the caller.
    io_object_t receive_service_locked(uint64_t generation, uint32_t remote);
    void retain_locked(io_object_t name);
    // Drops one reference; the object goes with the last one. False for an unknown name.
    bool release_locked(io_object_t name, Actions& actions);
    // Takes the object out of the table whatever its count (closing a connection).
    void erase_locked(io_object_t name);

    mach_port_t add_port_locked(const std::shared_ptr<NotificationPort>& port);
    std::shared_ptr<NotificationPort> find_port_locked(mach_port_t name);
    void remove_port_locked(mach_port_t name);
    mach_port_t new_name_locked() { return m_next_name++; }

    // The termination watch `watch` belongs to this notification iterator (0: none).
    void add_watch_locked(uint32_t watch, io_iterator_t owner);
    // The notification iterators that no running host knows, none is being registered and whose
    // port still exists; each is marked as being registered.
    std::vector<io_iterator_t> take_unregistered_locked();
    // Delivers, for every notification registered with a host that has gone, the termination
    // of each service it saw matching there, and marks the notification for registering anew.
    void lose_hosts_locked(Actions& actions);

    // The reader thread's entry for asynchronous messages.
    void on_async(const ipc::Message& message, uint64_t generation);

private:
    Objects() = default;
    void drop_locked(io_object_t name, Object& object, Actions& actions);

    std::mutex m_lock;
    mach_port_t m_next_name = 0x1003;
    std::map<io_object_t, Object> m_objects;
    std::map<std::pair<uint64_t, uint32_t>, io_object_t> m_service_names;
    std::map<mach_port_t, std::shared_ptr<NotificationPort>> m_ports;
    std::map<uint32_t, io_iterator_t> m_watches; // termination watch -> its notification iterator
};

} // namespace iokit
