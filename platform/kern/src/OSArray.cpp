/*
 * Ordered list of OSObjects guarded by a mutex. The array holds one reference per slot: setObject
 * takes it, and removeObject, flushCollection and free drop it. The same object may occupy several
 * slots.
 */
#include <libkern/c++/OSArray.h>

OSDefineMetaClassAndStructors(OSArray, OSCollection)

OSArray* OSArray::withCapacity(unsigned int capacity)
{
    OSArray* a = new OSArray;
    a->m_items.reserve(capacity);
    return a;
}

unsigned int OSArray::getCount() const
{
    std::lock_guard guard(m_lock);
    return static_cast<unsigned int>(m_items.size());
}

bool OSArray::setObject(const OSMetaClassBase* object)
{
    // Anything that is not an OSObject is refused with false.
    OSObject* o = OSDynamicCast(OSObject, object);
    if (!o)
        return false;
    o->retain();
    std::lock_guard guard(m_lock);
    m_items.push_back(o);
    return true;
}

OSObject* OSArray::getObject(unsigned int index) const
{
    std::lock_guard guard(m_lock);
    // Returns a borrowed pointer with no retain. An index past the end gives nullptr.
    return index < m_items.size() ? m_items[index] : nullptr;
}

void OSArray::removeObject(unsigned int index)
{
    OSObject* removed = nullptr;
    {
        std::lock_guard guard(m_lock);
        if (index >= m_items.size())
            return;
        removed = m_items[index];
        m_items.erase(m_items.begin() + index);
    }
    // Released after unlocking, so any free this triggers does not run under the array's lock.
    removed->release();
}

void OSArray::flushCollection()
{
    std::vector<OSObject*> items;
    {
        std::lock_guard guard(m_lock);
        // Swapping empties the array under the lock; the releases then run outside it.
        items.swap(m_items);
    }
    for (OSObject* o : items)
        o->release();
}

void OSArray::copyMembers(std::vector<OSObject*>& out) const
{
    std::lock_guard guard(m_lock);
    // Each member is retained for the caller, who must release it.
    for (OSObject* o : m_items) {
        o->retain();
        out.push_back(o);
    }
}

void OSArray::free()
{
    flushCollection();
    OSCollection::free();
}
