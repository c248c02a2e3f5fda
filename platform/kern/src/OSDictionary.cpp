/*
 * String-keyed map stored as a vector of entries, searched linearly under a mutex. Each entry
 * holds one reference to its key and one to its value. Keys are compared by text, so at most one
 * entry exists per key string, and insertion order is kept. copyMembers, and so iteration, yields
 * the keys, not the values.
 */
#include <libkern/c++/OSDictionary.h>

#include <cstring>

OSDefineMetaClassAndStructors(OSDictionary, OSCollection)

OSDictionary* OSDictionary::withCapacity(unsigned int capacity)
{
    OSDictionary* d = new OSDictionary;
    d->m_entries.reserve(capacity);
    return d;
}

OSDictionary* OSDictionary::withDictionary(const OSDictionary* other, unsigned int capacity)
{
    if (!other)
        return nullptr;
    OSDictionary* d = withCapacity(capacity);
    d->merge(other);
    return d;
}

unsigned int OSDictionary::getCount() const
{
    std::lock_guard guard(m_lock);
    return static_cast<unsigned int>(m_entries.size());
}

bool OSDictionary::setObject(const char* key, const OSMetaClassBase* object)
{
    if (!key)
        return false;
    // A temporary key object. The entry retains it when it is new, so this release leaves the
    // stored key alive.
    OSString* k = OSString::withCString(key);
    bool ok = setObject(k, object);
    k->release();
    return ok;
}

bool OSDictionary::setObject(const OSString* key, const OSMetaClassBase* object)
{
    OSObject* value = OSDynamicCast(OSObject, object);
    if (!key || !value)
        return false;
    value->retain();
    OSObject* replaced = nullptr;
    {
        std::lock_guard guard(m_lock);
        for (Entry& e : m_entries) {
            // An existing key keeps its key object and takes the new value; the old value is
            // released after the lock drops.
            if (e.key->isEqualTo(key)) {
                replaced = e.value;
                e.value = value;
                break;
            }
        }
        if (!replaced) {
            key->retain();
            // A new entry stores the caller's key object itself, now retained, not a copy.
            m_entries.push_back({const_cast<OSString*>(key), value});
        }
    }
    if (replaced)
        replaced->release();
    return true;
}

OSObject* OSDictionary::getObject(const char* key) const
{
    if (!key)
        return nullptr;
    std::lock_guard guard(m_lock);
    for (const Entry& e : m_entries) {
        // Returns a borrowed value with no retain.
        if (e.key->isEqualTo(key))
            return e.value;
    }
    return nullptr;
}

OSObject* OSDictionary::getObject(const OSString* key) const
{
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

void OSDictionary::removeObject(const char* key)
{
    if (!key)
        return;
    Entry removed{nullptr, nullptr};
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->key->isEqualTo(key)) {
                removed = *it;
                m_entries.erase(it);
                break;
            }
        }
    }
    // A key that was not found leaves removed empty, and nothing is released.
    if (removed.key) {
        removed.key->release();
        removed.value->release();
    }
}

void OSDictionary::removeObject(const OSString* key)
{
    if (key)
        removeObject(key->getCStringNoCopy());
}

bool OSDictionary::merge(const OSDictionary* other)
{
    if (!other)
        return false;
    // Merging a dictionary into itself returns true with no change.
    if (other == this)
        return true;
    // Entries are copied and retained under the other dictionary's lock, then inserted under this
    // one's, so the two locks are never held together.
    std::vector<Entry> entries;
    {
        std::lock_guard guard(other->m_lock);
        for (const Entry& e : other->m_entries) {
            e.key->retain();
            e.value->retain();
            entries.push_back(e);
        }
    }
    for (Entry& e : entries) {
        // Keys already present take the other dictionary's value.
        setObject(e.key, e.value);
        e.key->release();
        e.value->release();
    }
    return true;
}

void OSDictionary::flushCollection()
{
    std::vector<Entry> entries;
    {
        std::lock_guard guard(m_lock);
        entries.swap(m_entries);
    }
    for (Entry& e : entries) {
        e.key->release();
        e.value->release();
    }
}

void OSDictionary::copyMembers(std::vector<OSObject*>& out) const
{
    std::lock_guard guard(m_lock);
    // Only keys are copied out, each retained for the caller.
    for (const Entry& e : m_entries) {
        e.key->retain();
        out.push_back(e.key);
    }
}

void OSDictionary::free()
{
    flushCollection();
    OSCollection::free();
}
