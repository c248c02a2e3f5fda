#pragma once
// krel::sorn::base: the root of every kit object, recording who refers to it.
//
// Kit objects refer to each other in cycles (system <-> bus <-> device) and are also held by
// the user interface, so no single owner decides when one dies. Every counted handle
// (krel::sorn::reference) that points at an object has one entry in the object's referrer
// list: the kit object that holds the handle, or null for a handle held outside the kit (a
// root). An object dies on the handle release after which no root reaches it through the
// referrer lists; a cycle that no root reaches dies whole, each object once.
//
// All of it runs under the process-wide base_lock. Kit objects are never copied.

#include "krel_types.h"

#include <deque>

namespace krel::sorn {

class base {
public:
    base(const base&) = delete;
    base& operator=(const base&) = delete;

    // Take and release the process-wide base_lock; the object does not matter.
    void lock() const;
    void unlock() const;

    // Counts one more handle held by `referrer` (null: a root).
    void add_referrer(const base* referrer);
    // Forgets one handle held by `referrer`. True tells the caller to delete the object: no
    // root reaches it any more. False, with the list unchanged, while the object is already
    // being deleted (the handles of a dying cycle let go of it from inside destructors).
    bool remove_referrer(const base* referrer);

    // The graph walks; run with base_lock held (remove_referrer does).
    bool is_orphan() const;
    bool is_referred_by(const base* other) const;

    // A copy of the referrer list, taken under base_lock (diagnostics and tests).
    std::deque<const base*> referrers() const;

    // True once a release found the object orphaned: it is being deleted (or about to be), so
    // callbacks that find it through a plain pointer must leave it alone. Read with base_lock
    // held; the flag is set under it before the lock is let go.
    bool deleting() const { return m_deleting != 0; }

protected:
    base() = default;
    // Not virtual: kit objects are deleted through their own virtual destructors.
    ~base() = default;

private:
    std::deque<const base*> m_referrers;
    mutable uint8 m_orphan_walk = 0; // 1 while is_orphan walks through this object
    mutable uint8 m_reach_walk = 0;  // 1 while is_referred_by walks through this object
    uint8 m_deleting = 0;            // set for good once the object was found orphaned
};

// Holds base_lock for one scope, through `object`; does nothing for a null object, so it can
// be built on `this` wherever kit code runs.
class base_guard {
public:
    explicit base_guard(const base* object) : m_object(object)
    {
        if (m_object)
            m_object->lock();
    }
    // A failing unlock means the lock's bookkeeping is broken; the raise out of this
    // destructor ends the process.
    ~base_guard()
    {
        if (m_object)
            m_object->unlock();
    }
    base_guard(const base_guard&) = delete;
    base_guard& operator=(const base_guard&) = delete;

private:
    const base* m_object;
};

} // namespace krel::sorn
