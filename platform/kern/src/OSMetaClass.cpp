/*
 * Keeps a process-wide table from class name to meta-class, filled as each meta-class is
 * constructed. Name lookups allocate instances through the class's factory. Subclass tests walk
 * the superclass chain, comparing pointers or names. metaCast returns the object itself when its
 * class is the given class or a subclass of it, and nullptr otherwise.
 */
#include <libkern/c++/OSMetaClass.h>
#include <libkern/c++/OSObject.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "KernAssert.h"

namespace {

// Class name -> meta-class. Filled during static initialisation, read at run time.
struct ClassTable {
    std::mutex lock;
    std::map<std::string, const OSMetaClass*> classes;
};

ClassTable& class_table()
{
    static ClassTable* const table = new ClassTable; // never destroyed: used until the process ends
    return *table;
}

} // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass, Factory factory)
    : m_className(className)
    , m_superClass(superClass)
    , m_factory(factory)
{
    ClassTable& table = class_table();
    std::lock_guard guard(table.lock);
    // A second meta-class with a name already in the table aborts the program.
    bool inserted = table.classes.emplace(className, this).second;
    KERN_ASSERT(inserted); // two classes with one name
}

bool OSMetaClass::isSubclassOf(const OSMetaClass* other) const
{
    // The class counts as its own subclass. The walk ends at a class with no superclass, such as
    // OSObject.
    for (const OSMetaClass* m = this; m; m = m->m_superClass) {
        if (m == other)
            return true;
    }
    return false;
}

bool OSMetaClass::isSubclassOf(const char* className) const
{
    if (!className)
        return false;
    for (const OSMetaClass* m = this; m; m = m->m_superClass) {
        // Same walk, matching by name text instead of by pointer.
        if (std::strcmp(m->m_className, className) == 0)
            return true;
    }
    return false;
}

OSObject* OSMetaClass::alloc() const
{
    // A meta-class without a factory gives nullptr; OSObject's is built that way.
    return m_factory ? m_factory() : nullptr;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* className)
{
    if (!className)
        return nullptr;
    ClassTable& table = class_table();
    std::lock_guard guard(table.lock);
    auto it = table.classes.find(className);
    return it == table.classes.end() ? nullptr : it->second;
}

OSObject* OSMetaClass::allocClassWithName(const char* className)
{
    const OSMetaClass* meta = getMetaClassWithName(className);
    // An unknown name and a class without a factory both give nullptr.
    return meta ? meta->alloc() : nullptr;
}

OSMetaClassBase* OSMetaClassBase::metaCast(const OSMetaClass* meta) const
{
    return getMetaClass()->isSubclassOf(meta) ? const_cast<OSMetaClassBase*>(this) : nullptr;
}

OSMetaClassBase* OSMetaClassBase::metaCast(const char* className) const
{
    return getMetaClass()->isSubclassOf(className) ? const_cast<OSMetaClassBase*>(this) : nullptr;
}
