#include <IOKit/IOUserClient.h>

OSDefineMetaClassAndStructors(IOUserClient, IOService)

bool IOUserClient::initWithTask(task_t, void*, UInt32)
{
    return init();
}

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties)
{
    if (properties && !init(properties))
        return false;
    return initWithTask(owningTask, securityToken, type);
}

IOReturn IOUserClient::clientClose()
{
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientDied()
{
    return clientClose();
}
