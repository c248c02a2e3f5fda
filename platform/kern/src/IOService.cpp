/*
 * Gives services their life cycle on top of registry entries. attach and detach link a client to a
 * provider. registerService publishes a service and queues matching and published notifications on
 * the registry thread. terminate marks a whole subtree inactive at once, then queues the teardown
 * and terminated notifications. Matching checks a dictionary's provider class, property table and
 * name, then asks the overridable matchPropertyTable. Lookups go through the process-wide
 * RegistryCore, and provider and client accessors return either the first link, unretained, or an
 * iterator over retained copies.
 */
#include <IOKit/IOService.h>

#include <IOKit/IOPlatformExpert.h>
#include <IOKit/IOWorkLoop.h>
#include <kern/Clock.h>
#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSCollectionIterator.h>
#include <libkern/c++/OSNumber.h>

#include <mutex>

#include "KernAssert.h"
#include "NotifierHooks.h"
#include "RegistryCore.h"

using kern::detail::RegistryCore;

OSDefineMetaClassAndStructors(IOService, IORegistryEntry)

namespace {

IOService* first_service(const std::vector<IORegistryEntry*>& entries)
{
    // Only the first entry is considered: with parents [a plain registry entry, a service], the
    // result is null even though a service is linked.
    IOService* first = entries.empty() ? nullptr : OSDynamicCast(IOService, entries.front());
    for (IORegistryEntry* e : entries)
        e->release();
    return first; // still referenced by the link it came from
}

OSIterator* iterator_over(const std::vector<IORegistryEntry*>& entries)
{
    OSArray* array = OSArray::withCapacity(static_cast<unsigned int>(entries.size()));
    for (IORegistryEntry* e : entries) {
        array->setObject(e);
        e->release();
    }
    OSIterator* it = OSCollectionIterator::withCollection(array);
    array->release();
    return it;
}

} // namespace

bool IOService::init(OSDictionary* dictionary)
{
    return IORegistryEntry::init(dictionary);
}

void IOService::free()
{
    IORegistryEntry::free();
}

IOService* IOService::probe(IOService*, SInt32*)
{
    return this;
}

bool IOService::start(IOService* provider)
{
    // Remembered so termination owes this service a stop(provider); detach() forgets it.
    m_startedOn.store(provider);
    return true;
}

void IOService::stop(IOService*)
{
}

bool IOService::attach(IOService* provider)
{
    // Fails if either side is already inactive; terminate() sets that flag before it collects
    // clients.
    if (!provider || isInactive() || provider->isInactive())
        return false;
    if (!attachToParent(provider, gIOServicePlane))
        return false;
    // terminate() marks before it collects clients; re-checking after linking closes the race.
    if (provider->isInactive()) {
        detachFromParent(provider, gIOServicePlane);
        return false;
    }
    return true;
}

void IOService::detach(IOService* provider)
{
    IOService* started = provider;
    // The started-on provider is cleared only when it is this provider, so detaching from another
    // provider leaves the owed stop(provider) in place.
    m_startedOn.compare_exchange_strong(started, nullptr);
    detachFromParent(provider, gIOServicePlane);
}

bool IOService::willTerminate(IOService*, IOOptionBits)
{
    return true;
}

void IOService::registerService(IOOptionBits)
{
    // An inactive service is never published again.
    if (isInactive())
        return;
    m_registered.store(true);
    RegistryCore& core = RegistryCore::instance();
    // Publishing happens on this thread; only matching and the published notifications wait for
    // the registry thread.
    core.publish(this);
    retain(); // for the queued job
    core.enqueue([this, &core] {
        core.match_service(this);
        kern::detail::deliver_published(this);
        release();
    });
}

bool IOService::terminate(IOOptionBits options)
{
    // Mark this service and everything below it inactive, at once and on this thread, so they
    // leave matching and refuse new clients before any driver code runs.
    std::vector<IOService*> pending{this};
    std::vector<IOService*> marked; // retained, for their terminated notifications
    bool first = true;
    // Depth-first walk over a stack: for A with children B and C, where B has child D, services
    // are marked in the order A, C, B, D.
    while (!pending.empty()) {
        IOService* s = pending.back();
        pending.pop_back();
        // exchange both marks the service and reports its previous state.
        bool wasInactive = s->m_inactive.exchange(true);
        // Only the root's earlier mark aborts: a second terminate() of the same service returns
        // false and queues nothing.
        if (first && wasInactive)
            return false;
        first = false;
        s->retain();
        marked.push_back(s);
        RegistryCore::instance().unpublish(s);
        for (IORegistryEntry* e : s->copyChildren()) {
            // Children already inactive are not pushed, so their subtrees are skipped as well.
            if (IOService* child = OSDynamicCast(IOService, e); child && !child->isInactive())
                pending.push_back(child);
            e->release();
        }
    }

    // Terminated notifications follow the termination, on the registry thread.
    auto notify_terminated = [marked] {
        // Each marked service is released after its terminated notification has been delivered.
        for (IOService* s : marked) {
            kern::detail::deliver_terminated(s);
            s->release();
        }
    };

    RegistryCore& core = RegistryCore::instance();
    if (core.on_thread()) {
        // Already on the registry thread: a synchronous request cannot wait for a job queued
        // behind the current one, so it is done here and now.
        if (options & kIOServiceSynchronous) {
            core.terminate_service(this, options);
            notify_terminated();
            return true;
        }
    }
    // Shared pointers keep the flag and condition variable alive for the job even when the caller
    // does not wait and returns first.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    retain(); // for the queued job
    core.enqueue([this, &core, options, done, finished, notify_terminated] {
        core.terminate_service(this, options);
        notify_terminated();
        release();
        // finished is set under the mutex, so a waiter cannot miss the notify between checking the
        // flag and sleeping.
        std::lock_guard guard(done->first);
        *finished = true;
        done->second.notify_all();
    });
    // A synchronous caller off the registry thread blocks until its job has torn down the services
    // and sent their notifications; any other caller returns true right after queuing.
    if ((options & kIOServiceSynchronous) && !core.on_thread()) {
        std::unique_lock lock(done->first);
        done->second.wait(lock, [&] { return *finished; });
    }
    return true;
}

// ---- matching -----------------------------------------------------------------------------------

bool IOService::matchPropertyTable(OSDictionary*, SInt32*)
{
    return true;
}

bool IOService::compareProperty(OSDictionary* table, const char* key) const
{
    // A key the table does not mention counts as matching.
    OSObject* wanted = table ? table->getObject(key) : nullptr;
    if (!wanted)
        return true;
    OSObject* have = copyProperty(key);
    // A property missing from the service fails the comparison; otherwise the table's value
    // decides through isEqualTo.
    bool equal = have && wanted->isEqualTo(have);
    OSSafeReleaseNULL(have);
    return equal;
}

bool IOService::matchesDictionary(OSDictionary* table)
{
    // A null table matches nothing, while an empty table passes all three checks and leaves the
    // answer to matchPropertyTable.
    if (!table)
        return false;
    if (OSString* cls = OSDynamicCast(OSString, table->getObject(kIOProviderClassKey))) {
        // Subclasses match too: a table naming IOService accepts every service.
        if (!getMetaClass()->isSubclassOf(cls->getCStringNoCopy()))
            return false;
    }
    if (OSDictionary* props = OSDynamicCast(OSDictionary, table->getObject(kIOPropertyMatchKey))) {
        OSCollectionIterator* keys = OSCollectionIterator::withCollection(props);
        bool all = true;
        // Every listed property must be equal; the loop stops at the first mismatch or at the
        // first key that is not a string.
        while (OSString* key = OSDynamicCast(OSString, keys->getNextObject())) {
            if (!compareProperty(props, key->getCStringNoCopy())) {
                all = false;
                break;
            }
        }
        keys->release();
        if (!all)
            return false;
    }
    if (OSString* name = OSDynamicCast(OSString, table->getObject(kIONameMatchKey))) {
        if (!name->isEqualTo(getName()))
            return false;
    }
    // The score is discarded; only the yes or no from matchPropertyTable counts.
    SInt32 score = 0;
    return matchPropertyTable(table, &score);
}

OSDictionary* IOService::serviceMatching(const char* className, OSDictionary* table)
{
    if (!className)
        return nullptr;
    // A supplied table is retained and changed in place, so the caller gets one new reference
    // either way and must release it; any provider class already set is replaced.
    OSDictionary* dict = table;
    if (dict)
        dict->retain();
    else
        dict = OSDictionary::withCapacity(2);
    OSString* name = OSString::withCString(className);
    dict->setObject(kIOProviderClassKey, name);
    name->release();
    return dict;
}

IOService* IOService::waitForService(OSDictionary* matching, mach_timespec_t* timeout)
{
    if (!matching)
        return nullptr;
    uint64_t deadline = kern::kNoDeadline;
    // Seconds and nanoseconds are folded into one relative nanosecond count; a null timeout waits
    // with no deadline.
    if (timeout)
        deadline = kern::deadline_after(uint64_t(timeout->tv_sec) * 1000000000ULL + uint64_t(timeout->tv_nsec));
    IOService* found = RegistryCore::instance().wait_for(matching, deadline);
    // The caller's reference to matching is consumed here.
    matching->release();
    if (found)
        found->release(); // not retained for the caller, as on the original platform
    return found;
}

IOService* IOService::waitForMatchingService(OSDictionary* matching, uint64_t timeout)
{
    if (!matching)
        return nullptr;
    // UINT64_MAX means no deadline, and any other value is a relative nanosecond count; unlike
    // waitForService, matching is not released and the result is returned as wait_for gives it.
    uint64_t deadline = timeout == UINT64_MAX ? kern::kNoDeadline : kern::deadline_after(timeout);
    return RegistryCore::instance().wait_for(matching, deadline);
}

OSIterator* IOService::getMatchingServices(OSDictionary* matching)
{
    if (!matching)
        return nullptr;
    RegistryCore::instance().root();
    OSArray* array = OSArray::withCapacity(4);
    for (IOService* s : RegistryCore::instance().copy_published()) {
        // Inactive services are left out; the array retains matches, and every copied reference is
        // released.
        if (!s->isInactive() && s->matchesDictionary(matching))
            array->setObject(s);
        s->release();
    }
    OSIterator* it = OSCollectionIterator::withCollection(array);
    array->release();
    return it;
}

IOService* IOService::copyMatchingService(OSDictionary* matching)
{
    // wait_for gets a zero deadline, and matching is not released here.
    return matching ? RegistryCore::instance().wait_for(matching, 0) : nullptr;
}

// ---- messages -----------------------------------------------------------------------------------

IOReturn IOService::message(UInt32, IOService*, void*)
{
    return kIOReturnUnsupported;
}

IOReturn IOService::messageClients(UInt32 type, void* argument, vm_size_t)
{
    // Each client's reply is ignored, so the call reports success even when every client keeps the
    // default message(), which returns kIOReturnUnsupported.
    for (IORegistryEntry* e : copyChildren()) {
        if (IOService* client = OSDynamicCast(IOService, e))
            client->message(type, this, argument);
        e->release();
    }
    return kIOReturnSuccess;
}

// ---- relations ----------------------------------------------------------------------------------

IOService* IOService::getProvider() const
{
    return first_service(copyParents());
}

IOService* IOService::getClient() const
{
    return first_service(copyChildren());
}

OSIterator* IOService::getProviderIterator() const
{
    return iterator_over(copyParents());
}

OSIterator* IOService::getClientIterator() const
{
    return iterator_over(copyChildren());
}

IOWorkLoop* IOService::getWorkLoop() const
{
    IOService* provider = getProvider();
    // Walks up through providers until one overrides getWorkLoop; a chain that ends without one
    // yields null.
    return provider ? provider->getWorkLoop() : nullptr;
}

IOService* IOService::getResourceService()
{
    return RegistryCore::instance().root();
}

IOPlatformExpert* IOService::getPlatform()
{
    // Created and initialised once, on the first call, through a function-local static, and never
    // released.
    static IOPlatformExpert* const platform = [] {
        IOPlatformExpert* p = OSTypeAlloc(IOPlatformExpert);
        p->init();
        return p;
    }();
    return platform;
}
