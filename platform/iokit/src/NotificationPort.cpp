#include "NotificationPort.h"

#include "Objects.h"

#include <CoreFoundation/ZelkCFExtensions.h>

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace iokit {

namespace {

// The source's context holds one of these: a reference to the port for as long as the source
// lives, so a run loop that still polls the eventfd never sees it closed under it.
void release_holder(const void* info)
{
    delete static_cast<const std::shared_ptr<NotificationPort>*>(info);
}

} // namespace

std::shared_ptr<NotificationPort> NotificationPort::create(mach_port_t name)
{
    std::shared_ptr<NotificationPort> port(new NotificationPort(name));
    port->m_eventfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (port->m_eventfd < 0)
        return nullptr;
    ZelkCFFileDescriptorContext context {};
    context.info = new std::shared_ptr<NotificationPort>(port);
    context.release = release_holder;
    port->m_source = ZelkCFRunLoopSourceCreateWithFileDescriptor(kCFAllocatorDefault, port->m_eventfd, 0,
                                                                 &NotificationPort::on_readable, &context);
    if (!port->m_source) {
        release_holder(context.info);
        return nullptr;
    }
    return port;
}

NotificationPort::~NotificationPort()
{
    if (m_eventfd >= 0)
        ::close(m_eventfd);
}

bool NotificationPort::post(Item& item)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_destroyed)
            return false;
        m_items.push_back(std::move(item));
    }
    uint64_t one = 1;
    // Cannot fail short of the counter's limit, and a full counter is readable anyway.
    [[maybe_unused]] ssize_t n = ::write(m_eventfd, &one, sizeof(one));
    return true;
}

std::deque<NotificationPort::Item> NotificationPort::destroy()
{
    std::deque<Item> left;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_destroyed = true;
        left.swap(m_items);
    }
    CFRunLoopSourceInvalidate(m_source);
    // The creation reference; the source lives on while a run loop is calling it out.
    CFRelease(m_source);
    return left;
}

void NotificationPort::on_readable(CFRunLoopSourceRef, int, void* info)
{
    // Keep the port alive through the callouts, which may destroy it.
    std::shared_ptr<NotificationPort> port = *static_cast<std::shared_ptr<NotificationPort>*>(info);
    port->dispatch();
}

void NotificationPort::dispatch()
{
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(m_eventfd, &count, sizeof(count));

    // What is queued now; anything posted during the callouts wrote the eventfd again and is
    // taken in the loop's next pass.
    std::deque<Item> items;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_destroyed)
            return;
        items.swap(m_items);
    }

    Objects& objects = Objects::instance();
    while (!items.empty()) {
        Item item = std::move(items.front());
        items.pop_front();
        bool destroyed;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            destroyed = m_destroyed;
        }
        if (destroyed) {
            // A callout destroyed the port: what it had queued is dropped.
            Objects::Actions actions;
            std::lock_guard<std::mutex> guard(objects.lock());
            for (io_object_t service : item.services)
                objects.release_locked(service, actions);
            for (Item& rest : items)
                for (io_object_t service : rest.services)
                    objects.release_locked(service, actions);
            items.clear();
            break;
        }
        if (item.kind == Item::Kind::AsyncResult) {
            if (item.async.callback == 0)
                continue;
            void* args[iokit_wire::kMaxAsyncArgs] = {};
            for (size_t i = 0; i < item.async.args.size(); ++i)
                args[i] = reinterpret_cast<void*>(uintptr_t(item.async.args[i]));
            auto callback = reinterpret_cast<IOAsyncCallback>(uintptr_t(item.async.callback));
            callback(reinterpret_cast<void*>(uintptr_t(item.async.refcon)), item.async.result, args,
                     uint32_t(item.async.args.size()));
            continue;
        }
        // Services that arrived together for one notifier come out of one callback.
        while (!items.empty() && items.front().kind == Item::Kind::Matching
               && items.front().notifier == item.notifier) {
            item.services.insert(item.services.end(), items.front().services.begin(), items.front().services.end());
            items.pop_front();
        }
        deliver_matching(item.notifier, item.services);
    }
}

void NotificationPort::deliver_matching(io_iterator_t notifier, std::vector<io_object_t>& services)
{
    Objects& objects = Objects::instance();
    IOServiceMatchingCallback callback = nullptr;
    void* refcon = nullptr;
    {
        Objects::Actions actions;
        std::lock_guard<std::mutex> guard(objects.lock());
        Objects::Object* iterator = objects.find_locked(notifier, Objects::Kind::Iterator);
        if (!iterator || !iterator->notification || iterator->port.lock().get() != this) {
            // The notification was removed meanwhile.
            for (io_object_t service : services)
                objects.release_locked(service, actions);
            return;
        }
        iterator->items.insert(iterator->items.end(), services.begin(), services.end());
        // Only an iterator drained to its end is armed; otherwise the services wait in it for
        // the client's next drain.
        if (iterator->armed && !services.empty()) {
            iterator->armed = false;
            callback = iterator->callback;
            refcon = iterator->refcon;
        }
    }
    if (callback)
        callback(refcon, notifier);
}

} // namespace iokit
