/*
 * Keeps installed matching notifiers in one process-wide list ordered by priority, and delivers
 * registry events to them. addMatchingNotification copies the matching dictionary, inserts the
 * notifier with a list reference and, for the publish kinds, replays services already published.
 * deliver_published and deliver_terminated pick notifiers of the right kinds whose dictionaries
 * match and run their handlers outside the list lock. Each notifier records the entry IDs it has
 * handled, so a service reaches it at most once. remove() unlinks the notifier, waits for handlers
 * on other threads and drops references.
 */
#include <IOKit/IONotifier.h>

#include <IOKit/IOService.h>
#include <libkern/c++/OSDictionary.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "NotifierHooks.h"
#include "RegistryCore.h"

OSDefineMetaClassAndStructors(IONotifier, OSObject)

const char* const gIOPublishNotification = kIOPublishNotification;
const char* const gIOFirstPublishNotification = kIOFirstPublishNotification;
const char* const gIOTerminatedNotification = kIOTerminatedNotification;

// Access to the notifier's private state for the installed-notifier list below.
struct IONotifierAccess {
    static IONotifier::Kind& kind(IONotifier* n) { return n->m_kind; }
    static OSDictionary*& matching(IONotifier* n) { return n->m_matching; }
    static void deliver(IONotifier* n, IOService* s) { n->deliver(s); }
};

namespace {

struct Installed {
    IONotifier* notifier; // retained by the list
    SInt32 priority;
};

struct NotifierList {
    std::mutex lock;
    std::vector<Installed> items; // by descending priority, then installation order
};

NotifierList& notifier_list()
{
    static NotifierList* const list = new NotifierList; // used until the process ends
    return *list;
}

// Retained notifiers of the given kinds whose dictionary `service` matches, in delivery order.
std::vector<IONotifier*> interested(IOService* service, std::initializer_list<IONotifier::Kind> kinds)
{
    std::vector<IONotifier*> candidates;
    {
        NotifierList& list = notifier_list();
        std::lock_guard guard(list.lock);
        for (const Installed& i : list.items) {
            if (std::find(kinds.begin(), kinds.end(), IONotifierAccess::kind(i.notifier)) != kinds.end()) {
                // Each candidate is retained under the lock so a concurrent remove() cannot free
                // it during matching and delivery; that reference is dropped here on a failed
                // match, or in deliver_to after delivery.
                i.notifier->retain();
                candidates.push_back(i.notifier);
            }
        }
    }
    std::vector<IONotifier*> matched;
    for (IONotifier* n : candidates) {
        // Matching calls into the service (properties, family hooks): never under the list lock.
        if (service->matchesDictionary(IONotifierAccess::matching(n)))
            matched.push_back(n);
        else
            n->release();
    }
    return matched;
}

void deliver_to(IOService* service, std::initializer_list<IONotifier::Kind> kinds)
{
    // Delivery follows list order, so notifiers of priority 10 run before those of priority 0, and
    // equal priorities run in installation order.
    for (IONotifier* n : interested(service, kinds)) {
        IONotifierAccess::deliver(n, service);
        n->release();
    }
}

} // namespace

namespace kern::detail {

void deliver_published(IOService* service)
{
    // A service terminated before its queued publish job runs gets no published notifications.
    if (!service->isInactive())
        deliver_to(service, {IONotifier::Kind::publish, IONotifier::Kind::first_publish});
}

void deliver_terminated(IOService* service)
{
    deliver_to(service, {IONotifier::Kind::terminated});
}

} // namespace kern::detail

// ---- the notifier -------------------------------------------------------------------------------

void IONotifier::deliver(IOService* service)
{
    {
        std::lock_guard guard(m_lock);
        // insert(...).second is false when this entry ID was already handled, so the replay in
        // addMatchingNotification and a registry-thread delivery of the same service do not both
        // run the handler; a disabled notifier returns before recording the ID, so that service
        // can still be delivered after enable.
        if (m_removed || !m_enabled || !m_delivered.insert(service->getRegistryEntryID()).second)
            return;
        // m_running counts handlers in progress so remove() can wait for them, and the recorded
        // thread lets a handler that removes its own notifier skip that wait.
        ++m_running;
        m_runningThread = std::this_thread::get_id();
    }
    // The handler runs without m_lock, so it may call disable, enable or remove on this notifier.
    m_handler(m_target, m_ref, service, this);
    std::lock_guard guard(m_lock);
    if (--m_running == 0)
        m_runningThread = std::thread::id();
    // Wakes remove() waiters, which recheck m_running.
    m_idle.notify_all();
}

void IONotifier::remove()
{
    bool listed = false;
    {
        NotifierList& list = notifier_list();
        std::lock_guard guard(list.lock);
        auto it = std::find_if(list.items.begin(), list.items.end(), [&](const Installed& i) { return i.notifier == this; });
        if (it != list.items.end()) {
            list.items.erase(it);
            listed = true;
        }
    }
    {
        std::unique_lock lock(m_lock);
        m_removed = true;
        // A handler that removes its own notifier cannot wait for itself.
        if (m_runningThread != std::this_thread::get_id())
            m_idle.wait(lock, [&] { return m_running == 0; });
    }
    // Only a call that actually unlinked the notifier drops the list's reference.
    if (listed)
        release(); // the list's reference
    release();     // the caller's
}

bool IONotifier::disable()
{
    std::lock_guard guard(m_lock);
    // Returning the previous state lets enable(was) restore it, so nested disable/enable pairs
    // leave the outer state intact.
    bool was = m_enabled;
    m_enabled = false;
    return was;
}

void IONotifier::enable(bool was)
{
    std::lock_guard guard(m_lock);
    m_enabled = was;
}

void IONotifier::free()
{
    OSSafeReleaseNULL(m_matching);
    OSObject::free();
}

// ---- installation -------------------------------------------------------------------------------

IONotifier* IOService::addMatchingNotification(const char* type, OSDictionary* matching,
                                               IOServiceMatchingNotificationHandler handler, void* target, void* ref,
                                               SInt32 priority)
{
    // An unknown type string also returns null, before anything is allocated.
    if (!type || !matching || !handler)
        return nullptr;
    IONotifier::Kind kind;
    if (std::strcmp(type, kIOPublishNotification) == 0)
        kind = IONotifier::Kind::publish;
    else if (std::strcmp(type, kIOFirstPublishNotification) == 0)
        kind = IONotifier::Kind::first_publish;
    else if (std::strcmp(type, kIOTerminatedNotification) == 0)
        kind = IONotifier::Kind::terminated;
    else
        return nullptr;

    IONotifier* notifier = OSTypeAlloc(IONotifier);
    notifier->m_kind = kind;
    // Matching uses a copy, so later changes to the caller's dictionary have no effect; the caller
    // keeps its own reference to matching.
    notifier->m_matching = OSDictionary::withDictionary(matching);
    notifier->m_handler = handler;
    notifier->m_target = target;
    notifier->m_ref = ref;
    {
        NotifierList& list = notifier_list();
        std::lock_guard guard(list.lock);
        // The list holds a reference separate from the creation reference returned to the caller,
        // and remove() drops both.
        notifier->retain(); // the list's reference
        // Inserts before the first lower-priority entry, after all equal or higher ones: into
        // priorities [10, 5, 5, 0], a new 5 goes just before the 0.
        auto at = std::find_if(list.items.begin(), list.items.end(), [&](const Installed& i) { return i.priority < priority; });
        list.items.insert(at, Installed{notifier, priority});
    }
    if (kind != IONotifier::Kind::terminated) {
        // Services published before the notifier existed; one published meanwhile may also be
        // delivered by the registry thread, and the notifier takes each service only once.
        kern::detail::RegistryCore& core = kern::detail::RegistryCore::instance();
        core.root();
        for (IOService* s : core.copy_published()) {
            // Inactive services are skipped, as in deliver_published, and each copied reference is
            // released whether or not it matched.
            if (!s->isInactive() && s->matchesDictionary(notifier->m_matching))
                notifier->deliver(s);
            s->release();
        }
    }
    return notifier;
}
