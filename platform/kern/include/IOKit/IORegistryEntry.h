#pragma once
// A node of the registry: a property table plus parents and children in the service plane
// (providers above, clients below). Links hold references: a parent retains its children and a
// child its parents, until they are detached. All calls are thread-safe.

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSIterator.h>
#include <libkern/c++/OSObject.h>

#include <mutex>
#include <string>
#include <vector>

class IORegistryPlane;
// The only plane: providers and their clients.
extern const IORegistryPlane* const gIOServicePlane;

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry);

public:
    // Takes a copy of `dictionary`'s entries as the first properties (null: none).
    virtual bool init(OSDictionary* dictionary = nullptr);

    // ---- properties ------------------------------------------------------------------------
    bool setProperty(const char* key, OSObject* value);
    bool setProperty(const char* key, const char* text);
    bool setProperty(const char* key, bool value);
    bool setProperty(const char* key, unsigned long long value, unsigned int numberOfBits);
    void removeProperty(const char* key);
    // Not retained for the caller: valid while the property is not replaced.
    OSObject* getProperty(const char* key) const;
    // Retained for the caller (release it), or null.
    OSObject* copyProperty(const char* key) const;
    // A retained shallow copy of the whole table.
    OSDictionary* dictionaryWithProperties() const;

    // ---- names -----------------------------------------------------------------------------
    // The name set with setName, else the class name.
    const char* getName(const IORegistryPlane* plane = nullptr) const;
    void setName(const char* name);
    // Unique for the life of the process, never reused.
    UInt64 getRegistryEntryID() const { return m_entryID; }

    // ---- service plane ---------------------------------------------------------------------
    IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const; // first parent
    IORegistryEntry* getChildEntry(const IORegistryPlane* plane) const;  // first child
    // Retained snapshots; release after use.
    OSIterator* getParentIterator(const IORegistryPlane* plane) const;
    OSIterator* getChildIterator(const IORegistryPlane* plane) const;
    bool isParent(const IORegistryEntry* parent, const IORegistryPlane* plane) const;

    virtual bool attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    virtual void detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane);

protected:
    void free() override;
    // Retained copies of the link lists (release each).
    std::vector<IORegistryEntry*> copyParents() const;
    std::vector<IORegistryEntry*> copyChildren() const;

private:
    mutable std::mutex m_propertyLock;
    OSDictionary* m_properties = nullptr;
    std::string m_name;
    UInt64 m_entryID = 0;
    // Links are guarded by one lock for the whole registry (kern::detail::topology_lock()).
    std::vector<IORegistryEntry*> m_parents;
    std::vector<IORegistryEntry*> m_children;
};
