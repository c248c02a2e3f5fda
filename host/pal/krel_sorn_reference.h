#pragma once
// krel::sorn::reference<T>: a counted handle on a kit object (T derives from krel::sorn::base).
//
// A handle is {target, referrer}. The referrer is the kit object that holds the handle as part
// of its own state (a bus's handle on its system, a system's list entry for a bus), or null
// for a handle held outside the kit, which makes it a root. While a handle points at a target
// it counts as one entry of the target's referrer list; the release after which no root
// reaches the target deletes it.
//
//   - Copy construction counts the copy with the source handle's referrer: a copy of a list
//     entry (a find result) counts as one more reference from the list owner.
//   - Assignment counts the new target with the assigned handle's own referrer.
//   - _release() deletes the target when it was the last way a root reached it, and then
//     empties the handle; otherwise the handle keeps the pointer but no longer counts (a later
//     release, reset or destruction of it removes nothing more), and the caller assigns,
//     clears or destroys it at once. reset() releases and empties.
//
// Threads: reading the source handle and counting the copy happen under base_lock, and a
// release that deletes empties the handle before it lets go of the lock; a thread that copies
// a handle under base_lock therefore never counts a target that another thread's release is
// deleting. The target is deleted outside the lock unless the caller holds it (an object's
// destructor may wait for a thread that wants the lock). One handle object must still not be
// assigned or released from two threads at once, and plain reads (->, get, bool) of a handle
// that another thread may release need base_lock held by the reader.

#include "krel_sorn_base.h"
#include "krel_sorn_pal_osx.h"

#include <type_traits>

namespace krel::sorn {

template <typename T>
class reference {
public:
    // An empty root handle.
    reference() = default;

    explicit reference(T* target, const base* referrer = nullptr)
        : m_target(target)
        , m_referrer(referrer)
    {
        if (m_target)
            m_target->add_referrer(m_referrer);
    }

    reference(const reference& other)
        : m_referrer(other.m_referrer)
    {
        base_lock::scoped hold;
        m_target = other.m_target;
        if (m_target)
            m_target->add_referrer(m_referrer);
    }

    // From a handle on a derived class (a bus handle from an event_bus list entry).
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    reference(const reference<U>& other)
        : m_referrer(other.referrer())
    {
        base_lock::scoped hold;
        m_target = other.get();
        if (m_target)
            m_target->add_referrer(m_referrer);
    }

    ~reference() { _release(); }

    reference& operator=(const reference& other)
    {
        if (this != &other)
            assign([&other] { return other.m_target; });
        return *this;
    }

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    reference& operator=(const reference<U>& other)
    {
        assign([&other]() -> T* { return other.get(); });
        return *this;
    }

    reference& operator=(T* target)
    {
        assign([target] { return target; });
        return *this;
    }

    // Lets go of the target (see the header comment).
    void _release()
    {
        T* doomed = nullptr;
        {
            base_lock::scoped hold;
            doomed = release_locked();
        }
        delete doomed;
    }

    // Lets go of the target and empties the handle, whatever the release found (what a
    // listener's unmount does). The handle is emptied under base_lock.
    void reset()
    {
        T* doomed = nullptr;
        {
            base_lock::scoped hold;
            doomed = release_locked();
            m_target = nullptr;
            m_counts = true;
        }
        delete doomed;
    }

    T* get() const { return m_target; }
    T* operator->() const { return m_target; }
    T& operator*() const { return *m_target; }
    explicit operator bool() const { return m_target != nullptr; }
    const base* referrer() const { return m_referrer; }

private:
    // Counts the incoming target before letting go of the old one, so that assigning a handle
    // its own target (or a copy of it) never deletes that target on the way. The incoming
    // target is read under base_lock (see the header comment).
    template <typename ReadIncoming>
    void assign(const ReadIncoming& read_incoming)
    {
        T* doomed = nullptr;
        {
            base_lock::scoped hold;
            T* incoming = read_incoming();
            if (incoming)
                incoming->add_referrer(m_referrer);
            doomed = release_locked();
            // Only an object that no root reached before can die here; never keep its pointer.
            m_target = doomed == incoming ? nullptr : incoming;
            m_counts = true;
        }
        delete doomed;
    }

    // With base_lock held: removes this handle's count; returns the target to delete, having
    // emptied the handle, or null.
    T* release_locked()
    {
        static_assert(std::is_base_of_v<base, T>, "kit objects derive from krel::sorn::base");
        static_assert(std::has_virtual_destructor_v<T>,
                      "kit objects are deleted through their virtual destructors");
        if (!m_target || !m_counts)
            return nullptr;
        if (!m_target->remove_referrer(m_referrer)) {
            m_counts = false;
            return nullptr;
        }
        T* doomed = m_target;
        m_target = nullptr;
        return doomed;
    }

    T* m_target = nullptr;
    const base* m_referrer = nullptr;
    // False once a release found the target alive: the handle keeps the pointer but its count
    // is gone, so nothing may remove it a second time.
    bool m_counts = true;
};

} // namespace krel::sorn
