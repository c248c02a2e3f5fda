/*
 * Walks a retained collection through a snapshot taken on the first getNextObject call.
 * copyMembers retains each member into m_snapshot, so later changes to the collection do not
 * affect the walk. Returned objects stay alive until reset or free drops the snapshot.
 */
#include <libkern/c++/OSCollectionIterator.h>

OSDefineMetaClassAndStructors(OSCollectionIterator, OSIterator)

OSCollectionIterator* OSCollectionIterator::withCollection(const OSCollection* collection)
{
    if (!collection)
        return nullptr;
    OSCollectionIterator* it = new OSCollectionIterator;
    // The iterator keeps the collection alive until its own free.
    collection->retain();
    it->m_collection = collection;
    return it;
}

void OSCollectionIterator::reset()
{
    dropSnapshot();
}

OSObject* OSCollectionIterator::getNextObject()
{
    if (!m_taken) {
        // The snapshot is taken lazily, so the walk sees the members present at the first call,
        // not at creation.
        m_collection->copyMembers(m_snapshot);
        m_taken = true;
    }
    // Returns nullptr once past the end and keeps returning it until reset.
    return m_next < m_snapshot.size() ? m_snapshot[m_next++] : nullptr;
}

void OSCollectionIterator::dropSnapshot()
{
    // Drops the references copyMembers took; the next getNextObject then takes a fresh snapshot.
    for (OSObject* o : m_snapshot)
        o->release();
    m_snapshot.clear();
    m_next = 0;
    m_taken = false;
}

void OSCollectionIterator::free()
{
    dropSnapshot();
    if (m_collection)
        m_collection->release();
    OSIterator::free();
}
