#pragma once
// Base of the container objects. Every container is safe to use from several threads: each call
// takes the container's own lock. Containers retain what they hold.

#include <libkern/c++/OSObject.h>

#include <vector>

class OSCollection : public OSObject {
    OSDeclareAbstractStructors(OSCollection);

public:
    virtual unsigned int getCount() const = 0;

    // Appends the members (for a dictionary: its keys) to `out`, each retained for the caller.
    // This is what iterators walk, so iterating never races with changes to the collection.
    virtual void copyMembers(std::vector<OSObject*>& out) const = 0;
};
