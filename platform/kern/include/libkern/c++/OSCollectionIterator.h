#pragma once
// Iterator over an OSArray, OSSet or OSDictionary (keys). It walks a snapshot taken at the
// first getNextObject() after creation or reset(), holding a reference on each object, so it is
// safe while other threads change the collection; changes show up after reset().

#include <libkern/c++/OSCollection.h>
#include <libkern/c++/OSIterator.h>

#include <cstddef>
#include <vector>

class OSCollectionIterator : public OSIterator {
    OSDeclareDefaultStructors(OSCollectionIterator);

public:
    static OSCollectionIterator* withCollection(const OSCollection* collection);

    void reset() override;
    bool isValid() override { return true; }
    OSObject* getNextObject() override;

protected:
    void free() override;

private:
    void dropSnapshot();

    const OSCollection* m_collection = nullptr;
    std::vector<OSObject*> m_snapshot;
    std::size_t m_next = 0;
    bool m_taken = false;
};
