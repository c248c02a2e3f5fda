/*
 * Wraps a std::string as a reference-counted kernel object that collections can hold and
 * dictionaries use as keys.
 */
#pragma once
// Immutable text object.

#include <libkern/c++/OSObject.h>

#include <string>

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString);

public:
    static OSString* withCString(const char* text);
    static OSString* withString(const OSString* other);

    // The pointer lives inside m_text, so it is valid only while this object lives.
    const char* getCStringNoCopy() const { return m_text.c_str(); }
    unsigned int getLength() const { return static_cast<unsigned int>(m_text.size()); }

    bool isEqualTo(const char* text) const;
    bool isEqualTo(const OSString* other) const;
    bool isEqualTo(const OSMetaClassBase* other) const override;

private:
    std::string m_text;
};
