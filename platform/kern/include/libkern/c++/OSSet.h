#pragma once
// Unordered set of distinct retained objects (identity). Iteration order is unspecified.

#include <libkern/c++/OSCollection.h>

#include <mutex>

class OSSet : public OSCollection {
    OSDeclareDefaultStructors(OSSet);

public:
    static OSSet* withCapacity(unsigned int capacity);

    unsigned int getCount() const override;
    // Retains and adds; true also when the object is already a member; false for null.
    bool setObject(const OSMetaClassBase* object);
    // Removes and releases; no effect when absent.
    void removeObject(const OSMetaClassBase* object);
    bool containsObject(const OSMetaClassBase* object) const;
    // Some member (not retained), or null when empty.
    OSObject* getAnyObject() const;
    void flushCollection();
    void copyMembers(std::vector<OSObject*>& out) const override;

protected:
    void free() override;

private:
    mutable std::mutex m_lock;
    std::vector<OSObject*> m_items;
};
