#pragma once
// Ordered list of retained objects.

#include <libkern/c++/OSCollection.h>

#include <mutex>

class OSArray : public OSCollection {
    OSDeclareDefaultStructors(OSArray);

public:
    static OSArray* withCapacity(unsigned int capacity);

    unsigned int getCount() const override;
    bool setObject(const OSMetaClassBase* object); // appends, retains
    OSObject* getObject(unsigned int index) const; // not retained; null past the end
    void removeObject(unsigned int index);         // releases
    void flushCollection();
    void copyMembers(std::vector<OSObject*>& out) const override;

protected:
    void free() override;

private:
    mutable std::mutex m_lock;
    std::vector<OSObject*> m_items;
};
