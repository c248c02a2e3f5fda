/*
 * Set of OSObjects keyed by pointer identity, not by isEqualTo, and guarded by a mutex. The set
 * holds one reference per member. Adding a member that is already present succeeds without a
 * second reference. removeObject, flushCollection and free release members outside the lock.
 */
#include <libkern/c++/OSSet.h>

#include <algorithm>

OSDefineMetaClassAndStructors(OSSet, OSCollection)

OSSet* OSSet::withCapacity(unsigned int capacity)
{
    OSSet* s = new OSSet;
    s->m_items.reserve(capacity);
    return s;
}

unsigned int OSSet::getCount() const
{
    std::lock_guard guard(m_lock);
    return static_cast<unsigned int>(m_items.size());
}

bool OSSet::setObject(const OSMetaClassBase* object)
{
    OSObject* o = OSDynamicCast(OSObject, object);
    if (!o)
        return false;
    std::lock_guard guard(m_lock);
    // Already present: returns true without a second retain.
    if (std::find(m_items.begin(), m_items.end(), o) != m_items.end())
        return true;
    o->retain();
    m_items.push_back(o);
    return true;
}

void OSSet::removeObject(const OSMetaClassBase* object)
{
    OSObject* removed = nullptr;
    {
        std::lock_guard guard(m_lock);
        auto it = std::find(m_items.begin(), m_items.end(), object);
        if (it == m_items.end())
            return;
        removed = *it;
        m_items.erase(it);
    }
    // Released after unlocking, so any free this triggers does not run under the set's lock.
    removed->release();
}

bool OSSet::containsObject(const OSMetaClassBase* object) const
{
    std::lock_guard guard(m_lock);
    // A null object is never contained.
    return object && std::find(m_items.begin(), m_items.end(), object) != m_items.end();
}

OSObject* OSSet::getAnyObject() const
{
    std::lock_guard guard(m_lock);
    // Returns the oldest remaining member, borrowed with no retain.
    return m_items.empty() ? nullptr : m_items.front();
}

void OSSet::flushCollection()
{
    std::vector<OSObject*> items;
    {
        std::lock_guard guard(m_lock);
        items.swap(m_items);
    }
    for (OSObject* o : items)
        o->release();
}

void OSSet::copyMembers(std::vector<OSObject*>& out) const
{
    std::lock_guard guard(m_lock);
    for (OSObject* o : m_items) {
        // Each member is retained for the caller, who must release it.
        o->retain();
        out.push_back(o);
    }
}

void OSSet::free()
{
    flushCollection();
    OSCollection::free();
}
