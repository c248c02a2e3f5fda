#pragma once
// String-keyed table of retained objects, kept in insertion order. Iterating a dictionary
// yields its keys as OSString objects.

#include <libkern/c++/OSCollection.h>
#include <libkern/c++/OSString.h>

#include <mutex>

class OSDictionary : public OSCollection {
    OSDeclareDefaultStructors(OSDictionary);

public:
    static OSDictionary* withCapacity(unsigned int capacity);
    // A shallow copy: the same value objects, retained again.
    static OSDictionary* withDictionary(const OSDictionary* other, unsigned int capacity = 0);

    unsigned int getCount() const override;

    // Retains `object` and releases a value it replaces. False for a null key or object.
    bool setObject(const char* key, const OSMetaClassBase* object);
    bool setObject(const OSString* key, const OSMetaClassBase* object);
    // Not retained for the caller; null when absent.
    OSObject* getObject(const char* key) const;
    OSObject* getObject(const OSString* key) const;
    void removeObject(const char* key);
    void removeObject(const OSString* key);
    // Sets every entry of `other` into this dictionary.
    bool merge(const OSDictionary* other);
    void flushCollection();
    void copyMembers(std::vector<OSObject*>& out) const override;

protected:
    void free() override;

private:
    struct Entry {
        OSString* key;
        OSObject* value;
    };
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};
