#pragma once
// Walks a sequence of objects. Objects returned are not retained for the caller; they stay valid
// while the iterator lives.

#include <libkern/c++/OSObject.h>

class OSIterator : public OSObject {
    OSDeclareAbstractStructors(OSIterator);

public:
    virtual void reset() = 0;
    virtual bool isValid() = 0;
    // The next object, or null at the end.
    virtual OSObject* getNextObject() = 0;
};
