/*
 * Keeps exactly two process-wide OSBoolean objects, one per value. withBoolean hands back one of
 * them without a retain, and isEqualTo compares stored values.
 */
#include <libkern/c++/OSBoolean.h>

OSDefineMetaClassAndStructors(OSBoolean, OSObject)

// Makes the two shared objects; they live for the whole process.
struct OSBooleanShared {
    static OSBoolean* make(bool value)
    {
        OSBoolean* b = new OSBoolean;
        b->m_value = value;
        return b;
    }
};

// Both are built during static initialisation and never freed.
OSBoolean* const kOSBooleanTrue = OSBooleanShared::make(true);
OSBoolean* const kOSBooleanFalse = OSBooleanShared::make(false);

OSBoolean* OSBoolean::withBoolean(bool value)
{
    return value ? kOSBooleanTrue : kOSBooleanFalse;
}

bool OSBoolean::isEqualTo(const OSMetaClassBase* other) const
{
    const OSBoolean* b = OSDynamicCast(OSBoolean, other);
    // Anything that is not an OSBoolean compares unequal.
    return b && b->m_value == m_value;
}
