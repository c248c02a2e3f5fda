/*
 * Implements reference counting for every object and the generic CF entry points, which dispatch
 * through the Object base.
 */
#include "Object.h"

#include <climits>

namespace cf {

void Object::retain()
{
    if (m_immortal.load(std::memory_order_acquire))
        return;
    int32_t before = m_count.fetch_add(1, std::memory_order_relaxed);
    // A count already at zero cannot be revived here; look-ups in uniquing tables use try_retain
    // instead.
    assert(before > 0);
    (void)before;
}

void Object::release()
{
    if (m_immortal.load(std::memory_order_acquire))
        return;
    // acq_rel makes every earlier write made through other references visible to the thread that
    // runs last_reference_released().
    int32_t before = m_count.fetch_sub(1, std::memory_order_acq_rel);
    assert(before > 0);
    if (before == 1)
        last_reference_released();
}

bool Object::try_retain()
{
    if (m_immortal.load(std::memory_order_acquire))
        return true;
    int32_t count = m_count.load(std::memory_order_relaxed);
    while (count > 0) {
        // A failed exchange reloads count, so the loop retries with the current value and gives up
        // once it reads zero.
        if (m_count.compare_exchange_weak(count, count + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

CFIndex Object::retain_count() const
{
    if (m_immortal.load(std::memory_order_acquire))
        return CFIndex(INT32_MAX);
    return CFIndex(m_count.load(std::memory_order_relaxed));
}

} // namespace cf

using cf::object_of;

CFTypeRef CFRetain(CFTypeRef cf)
{
    object_of(cf)->retain();
    return cf;
}

void CFRelease(CFTypeRef cf)
{
    object_of(cf)->release();
}

CFIndex CFGetRetainCount(CFTypeRef cf)
{
    return object_of(cf)->retain_count();
}

CFTypeID CFGetTypeID(CFTypeRef cf)
{
    return object_of(cf)->type_id();
}

Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2)
{
    cf::Object* a = object_of(cf1);
    cf::Object* b = object_of(cf2);
    if (a == b)
        return true;
    // Type ids must match before equals runs, since each equals casts its argument to its own
    // type.
    return a->type_id() == b->type_id() && a->equals(*b);
}

CFHashCode CFHash(CFTypeRef cf)
{
    return object_of(cf)->hash();
}
