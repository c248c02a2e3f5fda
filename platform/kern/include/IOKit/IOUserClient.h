#pragma once
// Base of the per-connection objects user space opens on a service. Skeleton only: the
// connection bridge (opening, external methods, notification ports, memory) comes later.

#include <IOKit/IOService.h>

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient);

public:
    // Default: true for any task.
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties);
    // Default: kIOReturnUnsupported.
    virtual IOReturn clientClose();
    // The owning process went away. Default: clientClose().
    virtual IOReturn clientDied();
};
