/*
 * Holds an observer's activity mask, repeat flag, order, callout and context. Each run loop reads
 * these to decide which observers to fire, in what order, and whether to drop one after it fires.
 * The atomic valid flag lets invalidation and one-shot firing each succeed only once across
 * threads.
 */
#pragma once

#include "Object.h"

#include <CoreFoundation/CFRunLoop.h>

#include <atomic>

// Told of a loop's activities, on the loop's thread.
struct ZelkCFRunLoopObserver final : cf::Object {
    static constexpr CFTypeID kTypeId = cf::kTypeRunLoopObserver;

    ZelkCFRunLoopObserver(CFOptionFlags activities, bool repeats, CFIndex order, CFRunLoopObserverCallBack callout,
        const CFRunLoopObserverContext& context)
        : m_activities(activities)
        , m_repeats(repeats)
        , m_order(order)
        , m_callout(callout)
        , m_context(context)
    {
        // The info pointer is replaced by what retain returns. The destructor releases that same
        // pointer, so the two calls are balanced.
        if (m_context.retain)
            m_context.info = const_cast<void*>(m_context.retain(m_context.info));
    }

    ~ZelkCFRunLoopObserver() override
    {
        if (m_context.release)
            m_context.release(m_context.info);
    }

    CFTypeID type_id() const override { return kTypeId; }

    bool is_valid() const { return m_valid.load(); }
    // exchange returns the previous value, so exactly one caller ever gets true.
    bool mark_invalid() { return m_valid.exchange(false); }

    // Passes this object as the observer reference, along with the retained info.
    void fire(CFRunLoopActivity activity) { m_callout(this, activity, m_context.info); }

    const CFOptionFlags m_activities;
    const bool m_repeats;
    const CFIndex m_order;

private:
    const CFRunLoopObserverCallBack m_callout;
    CFRunLoopObserverContext m_context;
    std::atomic<bool> m_valid { true };
};
