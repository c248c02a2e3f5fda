/*
 * Defines the meta-classes for the abstract OSCollection and OSIterator classes, both under
 * OSObject.
 */
#include <libkern/c++/OSCollection.h>
#include <libkern/c++/OSIterator.h>

OSDefineMetaClassAndAbstractStructors(OSCollection, OSObject)
OSDefineMetaClassAndAbstractStructors(OSIterator, OSObject)
