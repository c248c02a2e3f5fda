/*
 * Runs the driver registry on one detached thread that executes queued jobs in arrival order. The
 * registry keeps a catalogue of personalities, each with an id and a probe score, and a list of
 * published services. Matching tries each not-yet-matched personality on a service, highest score
 * first, and for a match it instantiates the named class, then attaches, probes and starts it.
 * Termination notifies clients top-down, then stops and detaches them bottom-up. wait_for blocks
 * until a matching service is published, using a generation counter to avoid lost wakeups.
 * IOResources is created once as the root.
 */
#include <kern/Registry.h>

#include <IOKit/IOLib.h>
#include <kern/Clock.h>
#include <libkern/c++/OSNumber.h>

#include <algorithm>

#include "KernAssert.h"
#include "RegistryCore.h"

// The root every provider-less driver matches.
class IOResources : public IOService {
    OSDeclareDefaultStructors(IOResources);
};

OSDefineMetaClassAndStructors(IOResources, IOService)

namespace kern::detail {

RegistryCore& RegistryCore::instance()
{
    // Heap-allocated and never destroyed, because its detached thread runs until the process ends.
    static RegistryCore* const core = new RegistryCore; // never destroyed: its thread runs to the end
    return *core;
}

RegistryCore::RegistryCore()
{
    std::thread thread([this] { run(); });
    // The id is stored before detaching, so on_thread can tell the registry thread apart.
    m_threadId = thread.get_id();
    thread.detach();
}

IOService* RegistryCore::root()
{
    // Runs once across all threads; every later call returns the same root.
    std::call_once(m_rootOnce, [this] {
        IOService* r = OSTypeAlloc(IOResources);
        KERN_ASSERT(r && r->init());
        m_root = r;
        r->registerService();
    });
    return m_root;
}

// ---- the registry thread ------------------------------------------------------------------------

void RegistryCore::run()
{
    std::unique_lock lock(m_jobLock);
    for (;;) {
        m_jobCv.wait(lock, [&] { return !m_jobs.empty(); });
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // m_running covers the time a job runs without the lock, so wait_quiet does not report
        // quiet between the pop and the job's end.
        m_running = true;
        lock.unlock();
        job();
        // The job is destroyed before relocking, so anything it captured is freed outside
        // m_jobLock.
        job = nullptr;
        lock.lock();
        m_running = false;
        // Quiet is signalled only once the queue is fully drained.
        if (m_jobs.empty())
            m_quietCv.notify_all();
    }
}

void RegistryCore::enqueue(std::function<void()> job)
{
    {
        std::lock_guard guard(m_jobLock);
        m_jobs.push_back(std::move(job));
        m_jobCv.notify_one();
    }
    // A service wait on the registry thread runs queued jobs while it waits (see wait_for).
    std::lock_guard guard(m_lock);
    // Bumping the generation wakes a wait_for loop on the registry thread so it can run the new
    // job itself.
    ++m_publishGeneration;
    m_publishedCv.notify_all();
}

bool RegistryCore::run_one_queued_job()
{
    std::function<void()> job;
    {
        std::lock_guard guard(m_jobLock);
        if (m_jobs.empty())
            return false;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
    }
    // Runs on the caller's thread without setting m_running.
    job();
    return true;
}

bool RegistryCore::wait_quiet(std::chrono::milliseconds limit)
{
    // Waiting on the registry thread would wait on itself.
    KERN_ASSERT(!on_thread());
    std::unique_lock lock(m_jobLock);
    return m_quietCv.wait_for(lock, limit, [&] { return m_jobs.empty() && !m_running; });
}

// ---- catalogue ----------------------------------------------------------------------------------

void RegistryCore::add_personality(const OSDictionary* personality)
{
    KERN_ASSERT(personality);
    KERN_ASSERT(OSDynamicCast(OSString, personality->getObject(kIOClassKey)));
    // Creates the root before any personality can be matched.
    root();
    // The score defaults to 0. The catalogue keeps its own copy of the dictionary.
    Personality p{0, OSDictionary::withDictionary(personality), 0};
    if (OSNumber* score = OSDynamicCast(OSNumber, personality->getObject(kIOProbeScoreKey)))
        p.score = static_cast<SInt32>(score->unsigned32BitValue());
    {
        std::lock_guard guard(m_lock);
        p.id = m_nextPersonalityId++;
        m_personalities.push_back(p);
    }
    // Offer the new personality to every service already registered, in registration order.
    for (IOService* s : copy_published()) {
        // The job releases the reference that copy_published took.
        enqueue([this, s] {
            match_service(s);
            s->release();
        });
    }
}

void RegistryCore::remove_personalities(const char* io_class)
{
    std::vector<OSDictionary*> removed;
    {
        std::lock_guard guard(m_lock);
        // stable_partition keeps the survivors' order. For example, with classes A, B, A and
        // io_class "A", only B stays.
        auto keep = std::stable_partition(m_personalities.begin(), m_personalities.end(), [&](const Personality& p) {
            OSString* cls = OSDynamicCast(OSString, p.dictionary->getObject(kIOClassKey));
            // The class key exists in every personality, because add_personality checks for it.
            return !cls->isEqualTo(io_class);
        });
        for (auto it = keep; it != m_personalities.end(); ++it)
            removed.push_back(it->dictionary);
        m_personalities.erase(keep, m_personalities.end());
    }
    for (OSDictionary* d : removed)
        d->release();
}

// ---- published services -------------------------------------------------------------------------

void RegistryCore::publish(IOService* service)
{
    std::lock_guard guard(m_lock);
    // Publishing again adds no second entry, but it still bumps the generation and wakes the
    // waiters.
    if (std::find(m_published.begin(), m_published.end(), service) == m_published.end()) {
        service->retain();
        m_published.push_back(service);
    }
    ++m_publishGeneration;
    m_publishedCv.notify_all();
}

void RegistryCore::unpublish(IOService* service)
{
    {
        std::lock_guard guard(m_lock);
        auto it = std::find(m_published.begin(), m_published.end(), service);
        if (it == m_published.end())
            return;
        m_published.erase(it);
        // The service's tried personalities are forgotten, so if it is published again it is
        // offered every personality.
        m_tried.erase(service->getRegistryEntryID());
    }
    service->release();
}

std::vector<IOService*> RegistryCore::copy_published() const
{
    std::lock_guard guard(m_lock);
    for (IOService* s : m_published)
        s->retain();
    // Each returned service carries a reference that the caller must release.
    return m_published;
}

IOService* RegistryCore::wait_for(OSDictionary* matching, uint64_t deadline_ns)
{
    root();
    for (;;) {
        uint64_t generation;
        {
            std::lock_guard guard(m_lock);
            // The generation is read before scanning, so a publish between the scan and the wait
            // changes it and the wait returns at once.
            generation = m_publishGeneration;
        }
        IOService* found = nullptr;
        for (IOService* s : copy_published()) {
            // The first active match is kept; every other copy is released.
            if (!found && !s->isInactive() && s->matchesDictionary(matching)) {
                found = s;
                continue; // keep the reference for the caller
            }
            s->release();
        }
        if (found)
            return found;
        // A driver's start waiting for a service on the registry thread must not stall the jobs
        // queued behind it (one of them may publish that service): run them here, in order.
        if (on_thread() && deadline_ns != 0 && run_one_queued_job())
            continue;
        std::unique_lock lock(m_lock);
        // Gives nullptr when wait_until reports failure, without scanning again.
        if (!kern::wait_until(lock, m_publishedCv, deadline_ns, [&] { return m_publishGeneration != generation; }))
            return nullptr;
    }
}

// ---- life cycle ---------------------------------------------------------------------------------

void RegistryCore::set_started_on(IOService* driver, IOService* provider)
{
    // Records which provider started the driver, so termination stops it exactly once.
    driver->m_startedOn.store(provider);
}

void RegistryCore::match_service(IOService* service)
{
    KERN_ASSERT(on_thread());
    if (service->isInactive())
        return;

    // Personalities not yet tried on this service, highest probe score first.
    std::vector<Personality> candidates;
    {
        std::lock_guard guard(m_lock);
        const std::set<uint64_t>& tried = m_tried[service->getRegistryEntryID()];
        for (const Personality& p : m_personalities) {
            // Only matching personalities are marked as tried, so a personality that did not match
            // is offered again on a later pass.
            if (tried.count(p.id) == 0) {
                p.dictionary->retain();
                candidates.push_back(p);
            }
        }
    }
    // The sort is stable, so equal scores keep catalogue order, which is the order they were
    // added.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Personality& a, const Personality& b) { return a.score > b.score; });

    for (Personality& p : candidates) {
        // Inactivity is rechecked for each candidate, since an earlier driver's start may have
        // terminated the service.
        bool matches = !service->isInactive() && service->matchesDictionary(p.dictionary);
        if (matches) {
            {
                std::lock_guard guard(m_lock);
                m_tried[service->getRegistryEntryID()].insert(p.id);
            }
            // The class key is known to be an OSString here, because add_personality asserts it.
            const char* className = OSDynamicCast(OSString, p.dictionary->getObject(kIOClassKey))->getCStringNoCopy();
            OSObject* object = OSMetaClass::allocClassWithName(className);
            IOService* driver = OSDynamicCast(IOService, object);
            // A missing class or a non-IOService object is logged and dropped, and the next
            // candidate is tried.
            if (!driver) {
                IOLog("IOKit: no driver class %s\n", className);
                OSSafeReleaseNULL(object);
            } else {
                OSDictionary* properties = OSDictionary::withDictionary(p.dictionary);
                // Each driver gets its own copy of the personality as its properties.
                bool ok = driver->init(properties);
                properties->release();
                SInt32 score = p.score;
                // A driver that attached but failed probe or start is detached again, removing its
                // link to the provider.
                if (ok && driver->attach(service)) {
                    if (driver->probe(service, &score) && driver->start(service))
                        set_started_on(driver, service);
                    else
                        driver->detach(service);
                }
                // A started driver lives on through its link to the provider.
                driver->release();
            }
        }
        // Drops the reference taken when the candidate was collected.
        p.dictionary->release();
    }
}

void RegistryCore::terminate_service(IOService* victim, IOOptionBits options)
{
    KERN_ASSERT(on_thread());
    // The victim is retained so it survives losing its last provider link during phase 2.
    victim->retain();

    // Phase 1, top-down: tell every client, then let each prepare.
    std::vector<IORegistryEntry*> providers = victim->copyParents();
    for (IORegistryEntry* e : providers) {
        if (IOService* provider = OSDynamicCast(IOService, e))
            victim->willTerminate(provider, options);
    }
    std::function<void(IOService*)> announce = [&](IOService* provider) {
        // The walk is depth-first. Each client is told before its own clients, and each copied
        // child is released after use.
        for (IORegistryEntry* e : provider->copyChildren()) {
            if (IOService* client = OSDynamicCast(IOService, e)) {
                client->message(kIOMessageServiceIsTerminated, provider, nullptr);
                client->willTerminate(provider, options);
                announce(client);
            }
            e->release();
        }
    };
    announce(victim);

    // Phase 2, bottom-up: stop what was started and cut the links (their references go).
    auto finish = [](IOService* client, IOService* provider) {
        // stop runs only on the provider the driver started on, and the mark is cleared first so
        // stop cannot run twice.
        if (client->m_startedOn.load() == provider) {
            client->m_startedOn.store(nullptr);
            client->stop(provider);
        }
        client->detach(provider);
    };
    std::function<void(IOService*)> dismantle = [&](IOService* provider) {
        for (IORegistryEntry* e : provider->copyChildren()) {
            if (IOService* client = OSDynamicCast(IOService, e)) {
                // Grandchildren are finished before their parent, which makes the pass bottom-up.
                dismantle(client);
                finish(client, provider);
            }
            e->release();
        }
    };
    dismantle(victim);
    // Last of all, the victim itself is stopped and detached from each of its providers.
    for (IORegistryEntry* e : providers) {
        if (IOService* provider = OSDynamicCast(IOService, e))
            finish(victim, provider);
        e->release();
    }
    victim->release();
}

} // namespace kern::detail

// ---- public face --------------------------------------------------------------------------------

namespace kern {

// Each public call forwards to the single core, which creates it and its thread on first use.
void Registry::add_personality(const OSDictionary* personality)
{
    detail::RegistryCore::instance().add_personality(personality);
}

void Registry::remove_personalities(const char* io_class)
{
    detail::RegistryCore::instance().remove_personalities(io_class);
}

IOService* Registry::root()
{
    return detail::RegistryCore::instance().root();
}

bool Registry::on_registry_thread()
{
    return detail::RegistryCore::instance().on_thread();
}

bool Registry::wait_quiet(std::chrono::milliseconds limit)
{
    return detail::RegistryCore::instance().wait_quiet(limit);
}

} // namespace kern
