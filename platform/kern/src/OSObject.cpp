#include <libkern/c++/OSObject.h>

#include "KernAssert.h"

const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, nullptr);
const OSMetaClass* const OSObject::metaClass = &OSObject::gMetaClass;

const OSMetaClass* OSObject::getMetaClass() const
{
    return &gMetaClass;
}

OSObject::OSObject() = default;

OSObject::~OSObject() = default;

bool OSObject::init()
{
    return true;
}

// Relaxed ordering is enough here, because the caller already holds a reference. Reviving an
// object whose count reached zero aborts.
void OSObject::retain() const
{
    int previous = m_retainCount.fetch_add(1, std::memory_order_relaxed);
    KERN_ASSERT(previous > 0); // retain of a dead object
}

void OSObject::release() const
{
    // acq_rel ordering makes every other thread's writes made before its release visible to free.
    int previous = m_retainCount.fetch_sub(1, std::memory_order_acq_rel);
    KERN_ASSERT(previous > 0); // one release too many
    // Only the release that takes the count from 1 to 0 calls the virtual free; subclasses drop
    // their own references there before calling the base.
    if (previous == 1)
        const_cast<OSObject*>(this)->free();
}

int OSObject::getRetainCount() const
{
    return m_retainCount.load(std::memory_order_relaxed);
}

void OSObject::free()
{
    delete this;
}
