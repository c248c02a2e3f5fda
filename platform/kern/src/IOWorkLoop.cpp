/*
 * Runs one background thread per work loop. The thread waits for the earliest event-source
 * deadline or a signal, then calls each due source's checkForWork while holding the gate. The loop
 * object and its thread share a WorkLoopState through a shared_ptr, so the thread can keep running
 * on that state after the IOWorkLoop itself is freed. The source list, the quit flag and the
 * signal counter are read and written under state->lock. The gate is taken by close_gate and
 * released by open_gate; it keeps source work apart from runAction, removeEventSource and callers
 * of closeGate. Every method after init dereferences m_state, so init must have succeeded first.
 */
#include <IOKit/IOWorkLoop.h>

#include <kern/Clock.h>

#include <algorithm>

#include "KernAssert.h"
#include "WorkLoopState.h"

using kern::detail::WorkLoopState;

OSDefineMetaClassAndStructors(IOWorkLoop, OSObject)

// Touches only the shared state, never the IOWorkLoop, which may be gone.
void IOWorkLoop::serve(const std::shared_ptr<WorkLoopState>& state)
{
    // Each pass either sleeps or runs the sources whose deadline has passed, never both, and then
    // rescans from the start.
    for (;;) {
        std::vector<IOEventSource*> due;
        {
            std::unique_lock lock(state->lock);
            if (state->quit)
                return;
            // Takes the earliest deadline over all sources. For example, deadlines 500 and 200
            // give 200, and with no sources the value stays kNoDeadline.
            uint64_t deadline = kern::kNoDeadline;
            for (IOEventSource* s : state->sources)
                deadline = std::min(deadline, s->nextDeadline());
            if (deadline == kern::kNoDeadline || deadline > kern::now_ns()) {
                // The wait ends on quit, on any change to the signals counter since this read, or
                // at the deadline. The continue then recomputes everything under a fresh scan.
                uint64_t seen = state->signals;
                kern::wait_until(lock, state->wake, deadline,
                                 [&] { return state->quit || state->signals != seen; });
                continue;
            }
            uint64_t now = kern::now_ns();
            for (IOEventSource* s : state->sources) {
                if (s->nextDeadline() <= now) {
                    // Retained so the source stays alive after the lock drops, even if
                    // removeEventSource or free releases it in the meantime; the matching release
                    // follows its checkForWork.
                    s->retain();
                    due.push_back(s);
                }
            }
        }
        // Runs outside state->lock, so a source's checkForWork can call addEventSource or
        // signalWorkAvailable, which take that lock.
        for (IOEventSource* s : due) {
            state->close_gate();
            bool stillServed;
            {
                std::lock_guard lock(state->lock);
                // Rechecked inside the gate: a source removed after it was collected above is
                // skipped, because removeEventSource also takes the gate before erasing.
                stillServed = std::find(state->sources.begin(), state->sources.end(), s) != state->sources.end();
            }
            if (stillServed)
                s->checkForWork();
            state->open_gate();
            s->release();
        }
    }
}

IOWorkLoop* IOWorkLoop::workLoop()
{
    IOWorkLoop* wl = OSTypeAlloc(IOWorkLoop);
    // A loop whose init fails is released here, so callers only ever get a fully started loop or
    // nullptr.
    if (wl && !wl->init()) {
        wl->release();
        return nullptr;
    }
    return wl;
}

bool IOWorkLoop::init()
{
    if (!OSObject::init())
        return false;
    m_state = std::make_shared<WorkLoopState>();
    std::shared_ptr<WorkLoopState> state = m_state;
    std::lock_guard guard(state->lock);
    // The lambda holds its own copy of the shared_ptr, so the state outlives m_state.reset in
    // free. The lock is held while the thread starts and threadId is stored, so the thread's first
    // lock in serve waits until threadId is set.
    state->thread = std::thread([state] { serve(state); });
    state->threadId = state->thread.get_id();
    return true;
}

void IOWorkLoop::free()
{
    if (m_state) {
        std::vector<IOEventSource*> sources;
        {
            std::lock_guard guard(m_state->lock);
            // Quit is set and the list emptied under one lock, so the thread either sees quit on
            // its next check or is woken from its wait by notify_all.
            m_state->quit = true;
            sources.swap(m_state->sources);
            m_state->wake.notify_all();
        }
        // Each source loses its loop link and the reference taken by addEventSource, outside the
        // lock.
        for (IOEventSource* s : sources) {
            s->setWorkLoop(nullptr);
            s->release();
        }
        // The last reference may go inside one of this loop's own actions: then the thread
        // ends by itself once that action returns.
        if (onThread())
            m_state->thread.detach();
        else
            m_state->thread.join();
        // Only the thread's copy of the state remains after this, if it is still running.
        m_state.reset();
    }
    OSObject::free();
}

// The action runs inside the gate, so it never overlaps a source's checkForWork or another gated
// caller. Its result is passed back unchanged.
IOReturn IOWorkLoop::runAction(Action action, OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3)
{
    if (!action)
        return kIOReturnBadArgument;
    m_state->close_gate();
    IOReturn result = action(target, arg0, arg1, arg2, arg3);
    m_state->open_gate();
    return result;
}

IOReturn IOWorkLoop::addEventSource(IOEventSource* source)
{
    if (!source)
        return kIOReturnBadArgument;
    IOWorkLoop* current = source->getWorkLoop();
    // Adding a source twice to the same loop succeeds with no second entry; a source bound to
    // another loop is refused.
    if (current == this)
        return kIOReturnSuccess;
    if (current)
        return kIOReturnBadArgument;
    // The loop holds one reference per listed source, dropped by removeEventSource or free.
    source->retain();
    {
        std::lock_guard guard(m_state->lock);
        m_state->sources.push_back(source);
    }
    source->setWorkLoop(this);
    // Wakes the thread so the new source's deadline is taken into account.
    m_state->signal();
    return kIOReturnSuccess;
}

IOReturn IOWorkLoop::removeEventSource(IOEventSource* source)
{
    if (!source)
        return kIOReturnBadArgument;
    m_state->close_gate();
    bool found = false;
    {
        std::lock_guard guard(m_state->lock);
        auto it = std::find(m_state->sources.begin(), m_state->sources.end(), source);
        if (it != m_state->sources.end()) {
            m_state->sources.erase(it);
            found = true;
        }
    }
    // The loop link is cleared while still in the gate, before any checkForWork can start again.
    if (found)
        source->setWorkLoop(nullptr);
    m_state->open_gate();
    if (!found)
        return kIOReturnBadArgument;
    // Releases the reference taken by addEventSource, only for a source that was actually listed.
    source->release();
    return kIOReturnSuccess;
}

void IOWorkLoop::closeGate()
{
    m_state->close_gate();
}

void IOWorkLoop::openGate()
{
    // A thread that does not hold the gate aborts the program here.
    KERN_ASSERT(inGate());
    m_state->open_gate();
}

bool IOWorkLoop::tryCloseGate()
{
    return m_state->try_close_gate();
}

bool IOWorkLoop::inGate() const
{
    // The gate owner is compared with the caller's thread id.
    return m_state->gateOwner.load() == std::this_thread::get_id();
}

bool IOWorkLoop::onThread() const
{
    // True only on this loop's serving thread.
    return m_state->threadId == std::this_thread::get_id();
}

void IOWorkLoop::signalWorkAvailable()
{
    m_state->signal();
}
