/*
 * Implements the per-thread run loop: a registry of live loops, per-mode lists of sources and
 * observers, and the passes that notify observers, perform signalled sources and poll descriptors.
 * Item lists change only under the loop's mutex. Callers copy the items out as references and
 * release the lock before any callout. Changes a waiting loop must notice write the eventfd.
 * Invalidation marks an item first, then asks each live loop to drop it, and a source leaving a
 * mode gets its cancel callout after the lock is released. run pushes a Frame so nested runs
 * stack, fixes the deadline, and lets run_passes repeat until stop, finish, timeout or a handled
 * source.
 */
#include "RunLoop.h"

#include "String.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Every live loop, so that invalidating a source or observer can take it out of all of them.
// Never freed: loops of threads that end during static destruction still unregister.
struct LoopRegistry {
    // Guards loops; create, last_reference_released and live_loops each take it.
    std::mutex mutex;
    std::vector<ZelkCFRunLoop*> loops;
};

LoopRegistry& registry()
{
    // Heap-allocated and never deleted, so the registry is still usable by thread-local
    // destructors that run late.
    static LoopRegistry* registry = new LoopRegistry;
    return *registry;
}

// The loops alive now, each with a reference for the caller.
std::vector<cf::Ref<ZelkCFRunLoop>> live_loops()
{
    std::vector<cf::Ref<ZelkCFRunLoop>> loops;
    LoopRegistry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    for (ZelkCFRunLoop* loop : all.loops) {
        // A loop that try_retain refuses is skipped. Only loops it retains get a reference, which
        // adopt then takes over without a second retain.
        if (loop->try_retain())
            loops.push_back(cf::Ref<ZelkCFRunLoop>::adopt(loop));
    }
    return loops;
}

// Seconds from now to a clock deadline; 0 or less means "now", a very long time means never.
uint64_t deadline_after(uint64_t now_ns, CFTimeInterval seconds)
{
    // Written as !(seconds > 0) so that NaN also gives "now". For example, seconds 0 or -1 returns
    // now_ns.
    if (!(seconds > 0))
        return now_ns;
    // ceil rounds up, so the deadline is never earlier than asked. For example, 1.5e-9 seconds
    // becomes 2 ns.
    const double ns = std::ceil(seconds * 1e9);
    // The room left before UINT64_MAX is compared in double before adding, so now_ns + ns cannot
    // wrap. Anything that would pass the maximum is held at UINT64_MAX.
    if (ns >= double(UINT64_MAX - now_ns))
        return UINT64_MAX;
    return now_ns + uint64_t(ns);
}

template<typename Item>
bool contains(const std::vector<cf::Ref<Item>>& items, const Item& item)
{
    // Matches by address, so two distinct items are never confused.
    return std::any_of(items.begin(), items.end(), [&](const cf::Ref<Item>& held) { return held.get() == &item; });
}

template<typename Item>
bool erase(std::vector<cf::Ref<Item>>& items, const Item& item, std::vector<cf::Ref<Item>>& dropped)
{
    // The reference is moved into dropped rather than destroyed here. Each caller declares dropped
    // before taking its lock, so the item is released only after the lock is gone.
    auto it = std::find_if(items.begin(), items.end(), [&](const cf::Ref<Item>& held) { return held.get() == &item; });
    if (it == items.end())
        return false;
    dropped.push_back(std::move(*it));
    items.erase(it);
    return true;
}

template<typename Item>
void sort_by_order(std::vector<cf::Ref<Item>>& items)
{
    // stable_sort keeps items with equal order in the order they were added.
    std::stable_sort(items.begin(), items.end(),
        [](const cf::Ref<Item>& a, const cf::Ref<Item>& b) { return a->m_order < b->m_order; });
}

} // namespace

//==== Life

ZelkCFRunLoop* ZelkCFRunLoop::create()
{
    // Non-blocking, so a write to an already-signalled counter in wake, or a read of a zero
    // counter in drain_wake_fd, returns at once instead of blocking.
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto* loop = new ZelkCFRunLoop(fd);
    LoopRegistry& all = registry();
    std::lock_guard<std::mutex> lock(all.mutex);
    // Registered before it is returned, so invalidation from other threads can reach the new loop
    // at once.
    all.loops.push_back(loop);
    return loop;
}

ZelkCFRunLoop::ZelkCFRunLoop(int wake_fd) : m_wake_fd(wake_fd) { }

ZelkCFRunLoop::~ZelkCFRunLoop()
{
    // No run may still be in progress on a loop being destroyed.
    assert(m_frames.empty());
    ::close(m_wake_fd);
}

// Leaves the registry before going, so invalidation never reaches a loop being destroyed;
// the items still held are released by the destructor (their cancel callouts are owed only
// to loops that live on).
void ZelkCFRunLoop::last_reference_released()
{
    {
        LoopRegistry& all = registry();
        std::lock_guard<std::mutex> lock(all.mutex);
        // this is present here because create registered it and only this path removes it.
        all.loops.erase(std::find(all.loops.begin(), all.loops.end(), this));
    }
    delete this;
}

void ZelkCFRunLoop::thread_ended()
{
    // The whole mode map is swapped out under the lock, which leaves the loop empty once the lock
    // drops. Observers are released with the local map. Each source gets one cancel callout per
    // mode it was in, made with no lock held.
    std::vector<Departure> departures;
    std::map<std::string, Items> items;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        assert(m_frames.empty());
        items.swap(m_modes);
    }
    for (auto& [mode, held] : items) {
        for (auto& source : held.sources)
            departures.push_back({ source, mode });
    }
    tell_departures(departures);
}

//==== Items

void ZelkCFRunLoop::add_source(ZelkCFRunLoopSource& source, const std::string& mode)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked under the lock: invalidation marks the source before it takes loop locks,
        // so a source is never added after it has been swept out.
        if (!source.is_valid())
            return;
        // operator[] creates the mode's entry on first use.
        auto& sources = m_modes[mode].sources;
        if (contains(sources, source))
            return;
        // The loop holds its own reference for as long as the source stays in the mode.
        sources.push_back(cf::Ref<ZelkCFRunLoopSource>::retain(&source));
    }
    // Wakes a loop that may be blocked in poll, so its next pass sees the new source or
    // descriptor.
    wake();
    cf::Ref<ZelkCFString> name = cf::Ref<ZelkCFString>::adopt(cf::make_string(mode));
    // The scheduled callout runs after the lock is released. The mode name is a fresh string
    // released when name leaves scope.
    source.scheduled(this, name.get());
}

void ZelkCFRunLoop::remove_source(ZelkCFRunLoopSource& source, const std::string& mode)
{
    std::vector<Departure> departures;
    {
        std::vector<cf::Ref<ZelkCFRunLoopSource>> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_modes.find(mode);
        // A mode never used, or a source not in it, returns with no wake and no cancel callout.
        if (it == m_modes.end() || !erase(it->second.sources, source, dropped))
            return;
        // Exactly one item was just erased, so dropped holds exactly one element.
        departures.push_back({ std::move(dropped.front()), mode });
    }
    wake();
    tell_departures(departures);
}

bool ZelkCFRunLoop::contains_source(ZelkCFRunLoopSource& source, const std::string& mode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // For the common-modes name itself, only a direct listing is checked, without the validity
    // test that holds_locked makes.
    if (mode == cf::kCommonModesName) {
        auto it = m_modes.find(mode);
        return it != m_modes.end() && contains(it->second.sources, source);
    }
    return holds_locked(source, mode);
}

void ZelkCFRunLoop::add_observer(ZelkCFRunLoopObserver& observer, const std::string& mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!observer.is_valid())
        return;
    auto& observers = m_modes[mode].observers;
    if (!contains(observers, observer))
        observers.push_back(cf::Ref<ZelkCFRunLoopObserver>::retain(&observer));
}

void ZelkCFRunLoop::remove_observer(ZelkCFRunLoopObserver& observer, const std::string& mode)
{
    std::vector<cf::Ref<ZelkCFRunLoopObserver>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_modes.find(mode);
    if (it != m_modes.end())
        erase(it->second.observers, observer, dropped);
}

// Each mode that held the source yields its own Departure. The loop is woken and callouts are made
// only if at least one mode held it.
void ZelkCFRunLoop::drop_source(ZelkCFRunLoopSource& source)
{
    std::vector<Departure> departures;
    {
        std::vector<cf::Ref<ZelkCFRunLoopSource>> dropped;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [mode, items] : m_modes) {
            // dropped.back() is the reference erase just moved in for this mode.
            if (erase(items.sources, source, dropped))
                departures.push_back({ std::move(dropped.back()), mode });
        }
    }
    if (departures.empty())
        return;
    wake();
    tell_departures(departures);
}

void ZelkCFRunLoop::drop_observer(ZelkCFRunLoopObserver& observer)
{
    std::vector<cf::Ref<ZelkCFRunLoopObserver>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [mode, items] : m_modes)
        erase(items.observers, observer, dropped);
}

void ZelkCFRunLoop::tell_departures(std::vector<Departure>& departures)
{
    for (Departure& departure : departures) {
        cf::Ref<ZelkCFString> name = cf::Ref<ZelkCFString>::adopt(cf::make_string(departure.mode));
        departure.source->cancelled(this, name.get());
    }
}

std::vector<cf::Ref<ZelkCFRunLoopSource>> ZelkCFRunLoop::sources_in_locked(const std::string& mode) const
{
    std::vector<cf::Ref<ZelkCFRunLoopSource>> sources;
    // Skips invalidated items and duplicates. For example, a source added to both the default mode
    // and the common modes appears once.
    auto add_from = [&](const std::string& name) {
        auto it = m_modes.find(name);
        if (it == m_modes.end())
            return;
        for (const auto& source : it->second.sources) {
            if (source->is_valid() && !contains(sources, *source))
                sources.push_back(source);
        }
    };
    add_from(mode);
    // is_common is true only for the default mode, so only a default-mode run also sees items
    // added to the common modes.
    if (is_common(mode))
        add_from(cf::kCommonModesName);
    return sources;
}

std::vector<cf::Ref<ZelkCFRunLoopObserver>> ZelkCFRunLoop::observers_in_locked(const std::string& mode) const
{
    std::vector<cf::Ref<ZelkCFRunLoopObserver>> observers;
    auto add_from = [&](const std::string& name) {
        auto it = m_modes.find(name);
        if (it == m_modes.end())
            return;
        for (const auto& observer : it->second.observers) {
            if (observer->is_valid() && !contains(observers, *observer))
                observers.push_back(observer);
        }
    };
    add_from(mode);
    if (is_common(mode))
        add_from(cf::kCommonModesName);
    return observers;
}

bool ZelkCFRunLoop::holds_locked(const ZelkCFRunLoopSource& source, const std::string& mode) const
{
    auto in = [&](const std::string& name) {
        auto it = m_modes.find(name);
        return it != m_modes.end() && contains(it->second.sources, source);
    };
    // Invalid items count as absent even while they are still listed, which covers the gap between
    // mark_invalid and drop_source.
    return source.is_valid() && (in(mode) || (is_common(mode) && in(cf::kCommonModesName)));
}

bool ZelkCFRunLoop::holds_locked(const ZelkCFRunLoopObserver& observer, const std::string& mode) const
{
    auto in = [&](const std::string& name) {
        auto it = m_modes.find(name);
        return it != m_modes.end() && contains(it->second.observers, observer);
    };
    return observer.is_valid() && (in(mode) || (is_common(mode) && in(cf::kCommonModesName)));
}

bool ZelkCFRunLoop::holds(const ZelkCFRunLoopSource& source, const std::string& mode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return holds_locked(source, mode);
}

bool ZelkCFRunLoop::holds(const ZelkCFRunLoopObserver& observer, const std::string& mode) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return holds_locked(observer, mode);
}

//==== Control from any thread

void ZelkCFRunLoop::stop()
{
    {
        // Only the innermost run is stopped, and an outer nested run goes on. When no run is in
        // progress, the call does nothing.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frames.empty())
            return;
        m_frames.back()->stopped = true;
    }
    wake();
}

void ZelkCFRunLoop::wake()
{
    uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: the loop will wake anyway.
    ssize_t written = ::write(m_wake_fd, &one, sizeof one);
    (void)written;
}

std::optional<std::string> ZelkCFRunLoop::current_mode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_frames.empty())
        return std::nullopt;
    return m_frames.back()->mode;
}

void ZelkCFRunLoop::drain_wake_fd()
{
    uint64_t count;
    // One read returns the counter and resets it to zero, however many wakes were written. A read
    // of a zero counter fails with EAGAIN and is ignored.
    ssize_t got = ::read(m_wake_fd, &count, sizeof count);
    (void)got;
}

//==== Running

CFRunLoopRunResult ZelkCFRunLoop::run(const std::string& mode, CFTimeInterval seconds, bool return_after_source_handled)
{
    // The frame lives on this stack, and m_frames points to it only between the push and the pop
    // below.
    Frame frame { mode };
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns at once, with no Entry or Exit notification, for the common-modes name or for a
        // mode with no valid sources.
        if (mode == cf::kCommonModesName || sources_in_locked(mode).empty())
            return kCFRunLoopRunFinished;
        m_frames.push_back(&frame);
    }
    cf::Clock& clock = cf::user_clock();
    const uint64_t deadline_ns = deadline_after(clock.now_ns(), seconds);
    // Registered for the whole run, so a clock moved by a test (or by an observer) wakes us.
    // After the deadline is fixed: a test that sees us waiting may move the clock at once.
    cf::ScopedClockWaiter registration(clock, m_waker);

    notify_observers(mode, kCFRunLoopEntry);
    CFRunLoopRunResult result = run_passes(frame, clock, deadline_ns, return_after_source_handled);
    // Exit is sent whatever result run_passes returned.
    notify_observers(mode, kCFRunLoopExit);

    std::lock_guard<std::mutex> lock(m_mutex);
    // Nested runs push and pop in strict order, so this frame must be the last one.
    assert(m_frames.back() == &frame);
    m_frames.pop_back();
    return result;
}

CFRunLoopRunResult ZelkCFRunLoop::run_passes(Frame& frame, cf::Clock& clock, uint64_t deadline_ns,
    bool return_after_source_handled)
{
    const std::string& mode = frame.mode;
    for (;;) {
        notify_observers(mode, kCFRunLoopBeforeSources);
        // A handled source ends the run only when the caller asked for that. Otherwise the pass
        // goes on to poll.
        if (perform_signalled_sources(mode, return_after_source_handled) && return_after_source_handled)
            return kCFRunLoopRunHandledSource;

        bool signal_pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (frame.stopped)
                return kCFRunLoopRunStopped;
            // Callouts in this pass may have removed the last source, which ends the run as
            // Finished.
            if (sources_in_locked(mode).empty())
                return kCFRunLoopRunFinished;
            signal_pending = any_signalled_locked(mode);
        }

        bool waited = false;
        // BeforeWaiting is sent only when poll may really block. waited pairs it with exactly one
        // AfterWaiting.
        if (!signal_pending && clock.now_ns() < deadline_ns) {
            notify_observers(mode, kCFRunLoopBeforeWaiting);
            waited = true;
        }

        // The descriptors to wait on, lowest order first; the wake-up eventfd at index 0.
        std::vector<cf::Ref<ZelkCFRunLoopSource>> watched;
        std::vector<pollfd> fds { pollfd { m_wake_fd, POLLIN, 0 } };
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& source : sources_in_locked(mode)) {
                // A source already firing elsewhere is left out, so two loops do not run the same
                // descriptor callout at once.
                if (source->m_kind == ZelkCFRunLoopSource::Kind::FileDescriptor && !source->is_firing())
                    watched.push_back(std::move(source));
            }
            // Anything that changed since the checks above has written the eventfd.
            if (frame.stopped || any_signalled_locked(mode))
                signal_pending = true;
        }
        // Sorting happens after the lock is released. fds[i + 1] stays matched to watched[i]
        // because both are built in this order.
        sort_by_order(watched);
        for (const auto& source : watched)
            fds.push_back(pollfd { source->m_fd, POLLIN, 0 });

        // With a signal pending, a timeout of 0 makes poll only sample readiness.
        const int timeout_ms = signal_pending ? 0 : clock.wait_limit_ms(deadline_ns);
        if (::poll(fds.data(), nfds_t(fds.size()), timeout_ms) < 0) {
            // Only EINTR is expected. Clearing revents makes an interrupted poll fire nothing, and
            // the pass continues to the stop and deadline checks.
            assert(errno == EINTR);
            for (pollfd& fd : fds)
                fd.revents = 0;
        }
        if (waited)
            notify_observers(mode, kCFRunLoopAfterWaiting);
        if (fds[0].revents & POLLIN)
            drain_wake_fd();

        for (size_t i = 0; i < watched.size(); ++i) {
            ZelkCFRunLoopSource& source = *watched[i];
            const short events = fds[i + 1].revents;
            if (events & POLLNVAL) {
                // Its descriptor was closed while the source was scheduled.
                cf::invalidate_source(source);
                continue;
            }
            // POLLHUP and POLLERR also fire the source, so its callout can see end of file or the
            // error.
            if (!(events & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // Removed or invalidated by an earlier callout of this pass, or firing elsewhere.
            if (!holds(source, mode) || !source.begin_firing())
                continue;
            source.fire_descriptor();
            // end_firing lets another loop fire this source again.
            source.end_firing();
            if (return_after_source_handled)
                return kCFRunLoopRunHandledSource;
        }

        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (frame.stopped)
                return kCFRunLoopRunStopped;
        }
        // The deadline is checked at the end of a pass, so a run with 0 seconds still makes one
        // full pass before returning TimedOut.
        if (clock.now_ns() >= deadline_ns)
            return kCFRunLoopRunTimedOut;
    }
}

bool ZelkCFRunLoop::any_signalled_locked(const std::string& mode) const
{
    for (const auto& source : sources_in_locked(mode)) {
        // Descriptor sources are skipped; only Signalled sources count as pending.
        if (source->m_kind == ZelkCFRunLoopSource::Kind::Signalled && source->is_signalled())
            return true;
    }
    return false;
}

// Ready sources are collected under the lock, sorted by order and performed with no lock held.
// Returns whether at least one was performed.
bool ZelkCFRunLoop::perform_signalled_sources(const std::string& mode, bool return_after_source_handled)
{
    std::vector<cf::Ref<ZelkCFRunLoopSource>> ready;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& source : sources_in_locked(mode)) {
            if (source->m_kind == ZelkCFRunLoopSource::Kind::Signalled && source->is_signalled())
                ready.push_back(std::move(source));
        }
    }
    sort_by_order(ready);
    bool handled = false;
    for (const auto& source : ready) {
        // The signal is taken only by a loop that still holds the source, so that a signal
        // for a source removed meanwhile waits for a loop that has it.
        if (!holds(*source, mode) || !source->take_signal())
            continue;
        // take_signal has cleared the signal before perform runs, so a signal raised during
        // perform is kept for a later pass.
        source->perform();
        handled = true;
        if (return_after_source_handled)
            break;
    }
    return handled;
}

// Matching observers are copied out under the lock, sorted, and each one is checked again before
// firing, because an earlier callout may have removed it.
void ZelkCFRunLoop::notify_observers(const std::string& mode, CFRunLoopActivity activity)
{
    std::vector<cf::Ref<ZelkCFRunLoopObserver>> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& observer : observers_in_locked(mode)) {
            if (observer->m_activities & activity)
                observers.push_back(std::move(observer));
        }
    }
    sort_by_order(observers);
    for (const auto& observer : observers) {
        if (!holds(*observer, mode))
            continue;
        // exchange returns true for only one caller. A non-repeating observer therefore fires at
        // most once, even when two loops notify at the same moment.
        if (!observer->m_repeats && !observer->mark_invalid())
            continue;
        observer->fire(activity);
        if (!observer->m_repeats) {
            // live_loops includes this loop. drop_observer takes each loop's mutex, which is not
            // held at this point.
            for (auto& loop : live_loops())
                loop->drop_observer(*observer);
        }
    }
}

//==== The current thread's loop and invalidation

namespace {

// Holds the thread's reference to its loop; the loop is emptied when the thread ends.
struct ThreadLoop {
    // Holds the reference that create returned, and only for the thread that made the loop.
    ZelkCFRunLoop* loop = nullptr;
    ~ThreadLoop()
    {
        if (loop) {
            // thread_ended runs before release, so cancel callouts happen while the loop is still
            // alive.
            loop->thread_ended();
            loop->release();
        }
    }
};

// Its destructor runs when the thread exits, which empties and releases that thread's loop.
thread_local ThreadLoop t_loop;

} // namespace

namespace cf {

ZelkCFRunLoop* current_run_loop()
{
    // If create fails, the pointer stays null and the next call tries again.
    if (!t_loop.loop)
        t_loop.loop = ZelkCFRunLoop::create();
    return t_loop.loop;
}

void invalidate_source(ZelkCFRunLoopSource& source)
{
    // Only the first invalidation gets true from mark_invalid. Later calls return here, so each
    // loop drops the source once.
    if (!source.mark_invalid())
        return;
    for (auto& loop : live_loops())
        loop->drop_source(source);
}

void invalidate_observer(ZelkCFRunLoopObserver& observer)
{
    if (!observer.mark_invalid())
        return;
    for (auto& loop : live_loops())
        loop->drop_observer(observer);
}

} // namespace cf
