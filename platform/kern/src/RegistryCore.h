#pragma once
// Internals of the registry shared by IORegistryEntry, IOService and kern::Registry.

#include <IOKit/IOService.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kern::detail {

// Guards every parent/child link of the registry. Never held while calling out.
std::mutex& topology_lock();

class RegistryCore {
public:
    static RegistryCore& instance();

    // ---- the registry thread ----------------------------------------------------------------
    // Queues `job` to run on the registry thread after everything queued before it.
    void enqueue(std::function<void()> job);
    bool on_thread() const { return std::this_thread::get_id() == m_threadId; }
    bool wait_quiet(std::chrono::milliseconds limit);

    // ---- catalogue ---------------------------------------------------------------------------
    void add_personality(const OSDictionary* personality);
    void remove_personalities(const char* io_class);

    // ---- published services -----------------------------------------------------------------
    void publish(IOService* service);   // registerService (caller's thread)
    void unpublish(IOService* service); // terminate (caller's thread)
    std::vector<IOService*> copy_published() const; // retained
    // Retained first published active service matching `matching`, waiting until `deadline_ns`.
    IOService* wait_for(OSDictionary* matching, uint64_t deadline_ns);

    // ---- life cycle (registry thread) -------------------------------------------------------
    void match_service(IOService* service);
    void terminate_service(IOService* victim, IOOptionBits options);
    static void set_started_on(IOService* driver, IOService* provider);

    IOService* root();

private:
    RegistryCore();
    void run();
    // Runs the oldest queued job on the calling (registry) thread; false when none is queued.
    bool run_one_queued_job();

    struct Personality {
        uint64_t id;
        OSDictionary* dictionary; // retained
        SInt32 score;
    };

    // Jobs.
    mutable std::mutex m_jobLock;
    std::condition_variable m_jobCv;
    std::condition_variable m_quietCv;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
    std::thread::id m_threadId;

    // Catalogue and published services.
    mutable std::mutex m_lock;
    std::condition_variable m_publishedCv;
    std::vector<Personality> m_personalities;
    uint64_t m_nextPersonalityId = 1;
    std::map<UInt64, std::set<uint64_t>> m_tried; // registry entry id -> personalities tried
    std::vector<IOService*> m_published;          // retained
    uint64_t m_publishGeneration = 0;

    std::once_flag m_rootOnce;
    IOService* m_root = nullptr;
};

} // namespace kern::detail
