#pragma once
// One notification port of the process: a FIFO of asynchronous results and matching events,
// delivered by a CoreFoundation descriptor source over an eventfd.
//
// Threads: post() from any thread (the link's reader thread); dispatch() runs on the thread of
// the run loop that holds the source and calls the callbacks there, outside every lock;
// destroy() from any thread, also from inside a callback. The source's context owns a reference
// to the port, so the eventfd stays open while any run loop may still look at it.

#include <IOKit/IOKitLib.h>
#include <iokit/IOKitWire.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace iokit {

class NotificationPort : public std::enable_shared_from_this<NotificationPort> {
public:
    struct Item {
        enum class Kind { AsyncResult, Matching } kind = Kind::AsyncResult;
        iokit_wire::AsyncResult async;
        io_iterator_t notifier = 0;
        std::vector<io_object_t> services; // each holds one reference, given to the iterator
    };

    // Null when the eventfd or the source cannot be made.
    static std::shared_ptr<NotificationPort> create(mach_port_t name);
    ~NotificationPort();

    mach_port_t name() const { return m_name; }
    CFRunLoopSourceRef source() const { return m_source; }

    // Queues `item` and wakes the source. Answers false (item untouched) once destroyed.
    bool post(Item& item);

    // Invalidates the source and gives back what is still queued, to be released by the caller.
    std::deque<Item> destroy();

private:
    explicit NotificationPort(mach_port_t name) : m_name(name) { }
    static void on_readable(CFRunLoopSourceRef source, int fd, void* info);
    void dispatch();
    void deliver_matching(io_iterator_t notifier, std::vector<io_object_t>& services);

    const mach_port_t m_name;
    int m_eventfd = -1;
    CFRunLoopSourceRef m_source = nullptr;
    std::mutex m_lock;
    std::deque<Item> m_items;
    bool m_destroyed = false;
};

} // namespace iokit
