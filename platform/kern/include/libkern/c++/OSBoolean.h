/*
 * Wraps a bool as a kernel object so it can sit in collections and compare by value.
 */
#pragma once
// The two boolean objects; never freed.

#include <libkern/c++/OSObject.h>

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean);

public:
    static OSBoolean* withBoolean(bool value);

    bool isTrue() const { return m_value; }
    bool isFalse() const { return !m_value; }
    bool getValue() const { return m_value; }
    bool isEqualTo(const OSMetaClassBase* other) const override;

    // The shared objects ignore retain/release.
    void retain() const override {}
    // With retain and release doing nothing, the reference count never reaches zero, so free() is
    // never called on these objects.
    void release() const override {}

private:
    friend struct OSBooleanShared;
    bool m_value = false;
};

extern OSBoolean* const kOSBooleanTrue;
extern OSBoolean* const kOSBooleanFalse;
