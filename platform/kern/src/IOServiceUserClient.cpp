// IOService's default way of opening a connection: the class its "IOUserClientClass" names.

#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <libkern/c++/OSString.h>

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler)
{
    // Same as the five-argument form, with no properties.
    return newUserClient(owningTask, securityID, type, nullptr, handler);
}

IOReturn IOService::newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                  IOUserClient** handler)
{
    // handler is set to null right after this check, so every later failure returns with it null.
    if (!handler)
        return kIOReturnBadArgument;
    *handler = nullptr;
    if (isInactive())
        return kIOReturnNotAttached;
    OSObject* nameProperty = copyProperty(kIOUserClientClassKey);
    OSString* className = OSDynamicCast(OSString, nameProperty);
    if (!className) {
        OSSafeReleaseNULL(nameProperty);
        return kIOReturnUnsupported;
    }
    // The client class is created from its name; a name that yields no IOUserClient subclass, or
    // fails to allocate, is reported as kIOReturnNoMemory.
    OSObject* object = OSMetaClass::allocClassWithName(className->getCStringNoCopy());
    nameProperty->release();
    IOUserClient* client = OSDynamicCast(IOUserClient, object);
    if (!client) {
        OSSafeReleaseNULL(object);
        return kIOReturnNoMemory;
    }
    // Any properties go to initWithTask, which applies them through init.
    if (!client->initWithTask(owningTask, securityID, type, properties)) {
        client->release();
        return kIOReturnBadArgument;
    }
    if (!client->attach(this)) {
        client->release();
        return kIOReturnNotAttached;
    }
    if (!client->start(this)) {
        // A client that fails start is detached first, dropping the link's references, and then
        // its creation reference is released.
        client->detach(this);
        client->release();
        return kIOReturnError;
    }
    *handler = client; // the creation reference goes to the caller; the link holds its own
    return kIOReturnSuccess;
}
