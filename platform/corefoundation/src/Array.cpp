/*
 * Implements the immutable array: equality element by element, plus count and indexed access over
 * the vector of references the array object holds.
 */
#include "Array.h"

bool ZelkCFArray::equals(const cf::Object& other) const
{
    // The static_cast holds because CFEqual calls equals only after checking that both type ids
    // match.
    const auto& theirs = static_cast<const ZelkCFArray&>(other).m_values;
    if (theirs.size() != m_values.size())
        return false;
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (!CFEqual(m_values[i].get(), theirs[i].get()))
            return false;
    }
    return true;
}

CFTypeID CFArrayGetTypeID(void)
{
    return cf::kTypeArray;
}

CFIndex CFArrayGetCount(CFArrayRef theArray)
{
    return CFIndex(cf::as<ZelkCFArray>(theArray)->m_values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx)
{
    const auto& values = cf::as<ZelkCFArray>(theArray)->m_values;
    assert(idx >= 0 && size_t(idx) < values.size());
    // Returns the stored pointer without adding a reference; it stays valid while the array holds
    // it.
    return values[size_t(idx)].get();
}
