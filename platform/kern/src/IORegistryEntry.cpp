/*
 * Implements registry entries. Each one holds a property dictionary under its own lock and an
 * optional name. Its parent and child link lists lie in a single service plane, guarded by one
 * process-wide topology lock. A link holds a reference on each end, so a linked entry cannot be
 * freed, and free() asserts that both lists are empty. Accessors that return several links copy
 * them under the lock and retain each one; callers, or the iterator helper, drop those references
 * afterwards.
 */
#include <IOKit/IORegistryEntry.h>

#include <libkern/c++/OSArray.h>
#include <libkern/c++/OSBoolean.h>
#include <libkern/c++/OSCollectionIterator.h>
#include <libkern/c++/OSNumber.h>

#include <algorithm>
#include <atomic>

#include "KernAssert.h"
#include "RegistryCore.h"

// Plane arguments are ignored throughout; gIOServicePlane only gives callers a value to pass.
class IORegistryPlane {
};

namespace {
const IORegistryPlane service_plane;
// IDs are handed out by atomic increment from a nonzero start, so the zero test in init marks an
// ID not yet assigned.
std::atomic<UInt64> next_entry_id{0x100000001ULL};

OSIterator* iterator_over(const std::vector<IORegistryEntry*>& entries)
{
    OSArray* array = OSArray::withCapacity(static_cast<unsigned int>(entries.size()));
    for (IORegistryEntry* e : entries) {
        // The array keeps its own reference, so the one taken by copyParents or copyChildren is
        // released at once, and the iterator keeps the array alive.
        array->setObject(e);
        e->release();
    }
    OSIterator* it = OSCollectionIterator::withCollection(array);
    array->release();
    return it;
}
} // namespace

const IORegistryPlane* const gIOServicePlane = &service_plane;

std::mutex& kern::detail::topology_lock()
{
    // This one lock guards every entry's m_parents and m_children, so both sides of a link change
    // together.
    static std::mutex* const lock = new std::mutex; // never destroyed
    return *lock;
}

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)

bool IORegistryEntry::init(OSDictionary* dictionary)
{
    if (!OSObject::init())
        return false;
    if (m_entryID == 0) // a second init (a user client's initWithTask after init) keeps the id
        m_entryID = next_entry_id.fetch_add(1);
    // The dictionary is created on the first init with room for eight entries; a later init with
    // no dictionary keeps the existing properties unchanged.
    std::lock_guard guard(m_propertyLock);
    if (!m_properties)
        m_properties = OSDictionary::withCapacity(8);
    if (dictionary)
        m_properties->merge(dictionary);
    return true;
}

void IORegistryEntry::free()
{
    {
        std::lock_guard guard(kern::detail::topology_lock());
        KERN_ASSERT(m_parents.empty() && m_children.empty()); // links hold references
    }
    OSSafeReleaseNULL(m_properties);
    OSObject::free();
}

// ---- properties ---------------------------------------------------------------------------------

bool IORegistryEntry::setProperty(const char* key, OSObject* value)
{
    std::lock_guard guard(m_propertyLock);
    if (!m_properties)
        m_properties = OSDictionary::withCapacity(8);
    // The dictionary keeps its own reference to value, which is why the overloads below release
    // the objects they create afterwards.
    return m_properties->setObject(key, value);
}

bool IORegistryEntry::setProperty(const char* key, const char* text)
{
    OSString* s = OSString::withCString(text);
    // Returns false if the string cannot be created; the local reference is released either way,
    // as in the number overload.
    bool ok = s && setProperty(key, s);
    OSSafeReleaseNULL(s);
    return ok;
}

bool IORegistryEntry::setProperty(const char* key, bool value)
{
    // The shared boolean objects are stored, so nothing is created or released.
    return setProperty(key, value ? kOSBooleanTrue : kOSBooleanFalse);
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long value, unsigned int numberOfBits)
{
    OSNumber* n = OSNumber::withNumber(value, numberOfBits);
    bool ok = n && setProperty(key, n);
    OSSafeReleaseNULL(n);
    return ok;
}

void IORegistryEntry::removeProperty(const char* key)
{
    std::lock_guard guard(m_propertyLock);
    if (m_properties)
        m_properties->removeObject(key);
}

OSObject* IORegistryEntry::getProperty(const char* key) const
{
    std::lock_guard guard(m_propertyLock);
    // Returns the object unretained; copyProperty retains it while still holding the lock, so its
    // caller owns a reference and must release it.
    return m_properties ? m_properties->getObject(key) : nullptr;
}

OSObject* IORegistryEntry::copyProperty(const char* key) const
{
    std::lock_guard guard(m_propertyLock);
    OSObject* value = m_properties ? m_properties->getObject(key) : nullptr;
    if (value)
        value->retain();
    return value;
}

OSDictionary* IORegistryEntry::dictionaryWithProperties() const
{
    std::lock_guard guard(m_propertyLock);
    // Always returns a new dictionary the caller owns, empty when no properties were ever set.
    return m_properties ? OSDictionary::withDictionary(m_properties) : OSDictionary::withCapacity(0);
}

// ---- names --------------------------------------------------------------------------------------

const char* IORegistryEntry::getName(const IORegistryPlane*) const
{
    // An unnamed entry reports its class name; setName(nullptr) or setName("") returns it to that.
    return m_name.empty() ? getMetaClass()->getClassName() : m_name.c_str();
}

void IORegistryEntry::setName(const char* name)
{
    m_name = name ? name : "";
}

// ---- service plane ------------------------------------------------------------------------------

IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane*) const
{
    std::lock_guard guard(kern::detail::topology_lock());
    // Only the first link is returned, unretained, and it stays valid only while that link exists.
    return m_parents.empty() ? nullptr : m_parents.front();
}

IORegistryEntry* IORegistryEntry::getChildEntry(const IORegistryPlane*) const
{
    std::lock_guard guard(kern::detail::topology_lock());
    return m_children.empty() ? nullptr : m_children.front();
}

std::vector<IORegistryEntry*> IORegistryEntry::copyParents() const
{
    std::lock_guard guard(kern::detail::topology_lock());
    // Each element is retained before the vector is copied out, so the caller owns one reference
    // per element and must release each.
    for (IORegistryEntry* e : m_parents)
        e->retain();
    return m_parents;
}

std::vector<IORegistryEntry*> IORegistryEntry::copyChildren() const
{
    std::lock_guard guard(kern::detail::topology_lock());
    for (IORegistryEntry* e : m_children)
        e->retain();
    return m_children;
}

OSIterator* IORegistryEntry::getParentIterator(const IORegistryPlane*) const
{
    return iterator_over(copyParents());
}

OSIterator* IORegistryEntry::getChildIterator(const IORegistryPlane*) const
{
    return iterator_over(copyChildren());
}

bool IORegistryEntry::isParent(const IORegistryEntry* parent, const IORegistryPlane*) const
{
    std::lock_guard guard(kern::detail::topology_lock());
    return std::find(m_parents.begin(), m_parents.end(), parent) != m_parents.end();
}

bool IORegistryEntry::attachToParent(IORegistryEntry* parent, const IORegistryPlane*)
{
    // Null and self-links are refused; an existing link returns true without taking more
    // references, so one detach undoes any number of attaches.
    if (!parent || parent == this)
        return false;
    std::lock_guard guard(kern::detail::topology_lock());
    if (std::find(m_parents.begin(), m_parents.end(), parent) != m_parents.end())
        return true;
    // One reference per side: the child's parent list holds the parent, and the parent's child
    // list holds the child.
    parent->retain();
    retain();
    m_parents.push_back(parent);
    parent->m_children.push_back(this);
    return true;
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent, const IORegistryPlane*)
{
    if (!parent)
        return;
    {
        std::lock_guard guard(kern::detail::topology_lock());
        auto p = std::find(m_parents.begin(), m_parents.end(), parent);
        if (p == m_parents.end())
            return;
        m_parents.erase(p);
        auto& siblings = parent->m_children;
        // The parent's child list mirrors m_parents under the same lock, so this entry is present
        // there whenever the parent was found.
        siblings.erase(std::find(siblings.begin(), siblings.end(), this));
    }
    // References are dropped only after the lock is released, because a final release runs free(),
    // which takes the topology lock again.
    parent->release();
    release(); // may free this: last
}
