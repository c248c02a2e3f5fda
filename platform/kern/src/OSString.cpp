/*
 * Immutable text object holding its own copy of the characters. Equality compares text, never
 * identity, whether against a C string, another OSString or an arbitrary object.
 */
#include <libkern/c++/OSString.h>

#include <cstring>

OSDefineMetaClassAndStructors(OSString, OSObject)

OSString* OSString::withCString(const char* text)
{
    // A null C string gives nullptr rather than an empty string.
    if (!text)
        return nullptr;
    OSString* s = new OSString;
    s->m_text = text;
    return s;
}

OSString* OSString::withString(const OSString* other)
{
    return other ? withCString(other->getCStringNoCopy()) : nullptr;
}

bool OSString::isEqualTo(const char* text) const
{
    // Compares content: a null pointer is unequal to any string.
    return text && m_text == text;
}

bool OSString::isEqualTo(const OSString* other) const
{
    return other && m_text == other->m_text;
}

bool OSString::isEqualTo(const OSMetaClassBase* other) const
{
    return isEqualTo(OSDynamicCast(OSString, other));
}
