/*
 * Gives user clients their default behaviour: creation forwards to init, and most hooks report
 * kIOReturnUnsupported. externalMethod checks a call against its dispatch entry before calling the
 * entry's function. The async helpers pack a reply port, callback and refcon into an
 * OSAsyncReference64, then later send a result through that port.
 */
#include <IOKit/IOUserClient.h>

#include <cstring>

OSDefineMetaClassAndStructors(IOUserClient, IOService)

namespace {

// The size a call passes: a descriptor's length when it passes one, else the inline size.
uint64_t passed_size(const IOMemoryDescriptor* descriptor, uint32_t inlineSize)
{
    return descriptor ? descriptor->getLength() : inlineSize;
}

bool size_fits(uint32_t check, uint64_t size)
{
    // kIOUCVariableStructureSize accepts any size; any other check value must equal the size
    // exactly.
    return check == kIOUCVariableStructureSize || check == size;
}

} // namespace

bool IOUserClient::initWithTask(task_t, void*, UInt32)
{
    return init();
}

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties)
{
    // With properties, init runs twice, first with them and then through the three-argument form;
    // IORegistryEntry::init keeps the entry ID and the properties on the second call.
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
    // A client that dies is closed the same way as one that closes on request.
    return clientClose();
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t port, UInt32 type, io_user_reference_t refCon)
{
    // The 64-bit refcon is cut to 32 bits for the older overload.
    return registerNotificationPort(port, type, static_cast<UInt32>(refCon));
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t, UInt32, UInt32)
{
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientMemoryForType(UInt32, IOOptionBits*, IOMemoryDescriptor**)
{
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference)
{
    if (!arguments)
        return kIOReturnBadArgument;
    if (!dispatch || !dispatch->function)
        return kIOReturnUnsupported;
    // Scalar counts must match exactly; there is no variable-count value like the one for
    // structure sizes.
    if (arguments->scalarInputCount != dispatch->checkScalarInputCount
        || arguments->scalarOutputCount != dispatch->checkScalarOutputCount)
        return kIOReturnBadArgument;
    // A descriptor's length replaces structureInputSize: with a check of 16 and a 32-byte
    // descriptor, the call fails even if structureInputSize is 16.
    if (!size_fits(dispatch->checkStructureInputSize,
                   passed_size(arguments->structureInputDescriptor, arguments->structureInputSize)))
        return kIOReturnBadArgument;
    // For output, structureOutputDescriptorSize is used when a descriptor is present, not the
    // descriptor's own length.
    if (!size_fits(dispatch->checkStructureOutputSize,
                   arguments->structureOutputDescriptor ? arguments->structureOutputDescriptorSize
                                                        : arguments->structureOutputSize))
        return kIOReturnBadArgument;
    // Counts and sizes the call claims must come with the buffers that hold them.
    if ((arguments->scalarInputCount && !arguments->scalarInput)
        || (arguments->scalarOutputCount && !arguments->scalarOutput)
        || (arguments->structureInputSize && !arguments->structureInput && !arguments->structureInputDescriptor)
        || (arguments->structureOutputSize && !arguments->structureOutput && !arguments->structureOutputDescriptor))
        return kIOReturnBadArgument;
    // Without an explicit target, the function receives this client.
    return dispatch->function(target ? target : this, reference, arguments);
}

void IOUserClient::setAsyncReference64(OSAsyncReference64 reference, mach_port_t port, mach_vm_address_t callback,
                                       io_user_reference_t refcon)
{
    // Clearing every slot first leaves the ones not set here at zero.
    std::memset(reference, 0, kOSAsyncRef64Size);
    reference[kIOAsyncReservedIndex] = static_cast<io_user_reference_t>(reinterpret_cast<uintptr_t>(port));
    reference[kIOAsyncCalloutFuncIndex] = callback;
    reference[kIOAsyncCalloutRefconIndex] = refcon;
}

mach_port_t IOUserClient::asyncReferencePort(const OSAsyncReference64 reference)
{
    // The flag bit is masked off before the integer is turned back into a port.
    return reinterpret_cast<mach_port_t>(
        static_cast<uintptr_t>(reference[kIOAsyncReservedIndex] & ~kIOUCAsync64Flag));
}

IOReturn IOUserClient::sendAsyncResult64(OSAsyncReference64 reference, IOReturn result, io_user_reference_t args[],
                                         UInt32 numArgs)
{
    // At most kMaxAsyncArgs arguments are allowed, and the array must be non-null whenever any are
    // passed.
    if (numArgs > kMaxAsyncArgs || (numArgs && !args))
        return kIOReturnBadArgument;
    mach_port_t port = asyncReferencePort(reference);
    // A zero port, such as one from a cleared reference, yields kIOReturnNotReady.
    if (!port)
        return kIOReturnNotReady;
    port->send_async(reference[kIOAsyncCalloutFuncIndex], reference[kIOAsyncCalloutRefconIndex], result, args,
                     numArgs);
    return kIOReturnSuccess;
}
