#pragma once

#include "Object.h"
#include "RunLoopObserver.h"
#include "RunLoopSource.h"

#include "cf/Clock.h"

#include <CoreFoundation/CFRunLoop.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cf {

// Mode names as the loop keeps them.
inline constexpr const char* kDefaultModeName = "kCFRunLoopDefaultMode";
inline constexpr const char* kCommonModesName = "kCFRunLoopCommonModes";

} // namespace cf

// One thread's run loop. Its items (sources and observers per mode) are guarded by m_mutex;
// callouts run with no lock held, on the thread that runs the loop. A loop waits in poll() on
// its sources' descriptors and an eventfd that wakes it for stops, changes and signals.
struct ZelkCFRunLoop final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeRunLoop;

    // A loop for the calling thread, registered so that invalidation can reach it; nullptr
    // when its eventfd cannot be made.
    static ZelkCFRunLoop* create();
    ~ZelkCFRunLoop() override;

    CFTypeID type_id() const override { return kTypeId; }

    //==== Any thread
    void add_source(ZelkCFRunLoopSource& source, const std::string& mode);
    void remove_source(ZelkCFRunLoopSource& source, const std::string& mode);
    bool contains_source(ZelkCFRunLoopSource& source, const std::string& mode) const;
    void add_observer(ZelkCFRunLoopObserver& observer, const std::string& mode);
    void remove_observer(ZelkCFRunLoopObserver& observer, const std::string& mode);
    // Takes an invalidated item out of every mode.
    void drop_source(ZelkCFRunLoopSource& source);
    void drop_observer(ZelkCFRunLoopObserver& observer);

    void stop();
    void wake();
    std::optional<std::string> current_mode() const;

    //==== The loop's own thread
    CFRunLoopRunResult run(const std::string& mode, CFTimeInterval seconds, bool return_after_source_handled);
    // The thread is ending: every item leaves the loop.
    void thread_ended();

protected:
    void last_reference_released() override;

private:
    struct Items {
        std::vector<cf::Ref<ZelkCFRunLoopSource>> sources;
        std::vector<cf::Ref<ZelkCFRunLoopObserver>> observers;
    };

    // One CFRunLoopRun/RunInMode in progress; nested runs stack up.
    struct Frame {
        std::string mode;
        bool stopped = false;
    };

    struct Waker final : cf::ClockWaiter {
        explicit Waker(ZelkCFRunLoop& loop) : m_loop(loop) { }
        void clock_advanced() override { m_loop.wake(); }
        ZelkCFRunLoop& m_loop;
    };

    // A cancel callout owed to a source that left a mode; run with no lock held.
    struct Departure {
        cf::Ref<ZelkCFRunLoopSource> source;
        std::string mode;
    };

    explicit ZelkCFRunLoop(int wake_fd);

    static bool is_common(const std::string& mode) { return mode == cf::kDefaultModeName; }

    // Every item active in `mode`, each once (those added to it and, for a common mode, those
    // added to the common modes); callers hold m_mutex.
    std::vector<cf::Ref<ZelkCFRunLoopSource>> sources_in_locked(const std::string& mode) const;
    std::vector<cf::Ref<ZelkCFRunLoopObserver>> observers_in_locked(const std::string& mode) const;
    bool holds_locked(const ZelkCFRunLoopSource& source, const std::string& mode) const;
    bool holds_locked(const ZelkCFRunLoopObserver& observer, const std::string& mode) const;
    bool holds(const ZelkCFRunLoopSource& source, const std::string& mode) const;
    bool holds(const ZelkCFRunLoopObserver& observer, const std::string& mode) const;
    void tell_departures(std::vector<Departure>& departures);

    CFRunLoopRunResult run_passes(Frame& frame, cf::Clock& clock, uint64_t deadline_ns, bool return_after_source_handled);
    void notify_observers(const std::string& mode, CFRunLoopActivity activity);
    bool perform_signalled_sources(const std::string& mode, bool return_after_source_handled);
    bool any_signalled_locked(const std::string& mode) const;
    void drain_wake_fd();

    mutable std::mutex m_mutex;
    std::map<std::string, Items> m_modes;
    std::vector<Frame*> m_frames;
    const int m_wake_fd;
    Waker m_waker { *this };
};

namespace cf {

// The calling thread's loop (created on first use; released when the thread ends).
ZelkCFRunLoop* current_run_loop();

// Takes the item out of every loop, for good.
void invalidate_source(ZelkCFRunLoopSource& source);
void invalidate_observer(ZelkCFRunLoopObserver& observer);

} // namespace cf
