#pragma once
// Matching notifications across kernel hosts. A notification is registered with the host that
// runs; when that host goes (its connection closes), the termination notifications hear of every
// service that matched them there, and every notification is registered again with the next
// host, whose services then arrive through the publish notifications' callbacks. Code written
// for a driver that unloads and loads again carries on as it would on the platform.
//
// Threads: add() from any thread. One watcher thread, started by the first add(), waits for the
// connection to go, delivers the terminations, reconnects with a backoff (100 ms, doubling to
// 1 s) and registers the notifications again. No caller's thread waits for a host to return.

#include <IOKit/IOKitLib.h>

#include <mutex>

namespace iokit {

class Notifiers {
public:
    static Notifiers& instance();

    // Registers the notification iterator `iterator` (in the object table, `registering` set)
    // with the host; its services that match now go to the front of the iterator. From then on
    // the iterator is registered with every new host. kIOReturnNoDevice when no host runs: the
    // iterator then waits, unregistered, for the next host. Any other failure is the host's
    // answer; the caller then releases the iterator.
    IOReturn add(io_iterator_t iterator);

private:
    Notifiers() = default;

    // How the services that match at registration reach the client: into the iterator for the
    // client's own first drain, or through the callback for a registration with a new host.
    enum class Initial { IntoIterator, ThroughCallback };

    IOReturn register_with_host(io_iterator_t iterator, Initial initial);
    // Registers every notification that no running host knows; stops at the first that finds
    // no host.
    void register_all();
    void lose_hosts();
    void watch();

    std::once_flag m_started;
};

} // namespace iokit
