#pragma once
// Base of the per-connection objects a client process opens on a service (IOService::
// newUserClient). A connection offers numbered external methods (externalMethod with a dispatch
// table), asynchronous results sent to the client's notification port, and memory lent to the
// client (clientMemoryForType).
//
// Threads: the bridge that serves client processes calls initWithTask, start, externalMethod,
// registerNotificationPort, clientMemoryForType, clientClose and clientDied on its own threads
// (one call per connection at a time is not promised: a subclass guards its own state).
// sendAsyncResult64 may be called from any context and never blocks.

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>
#include <kern/NotificationPort.h>

// ---- asynchronous references ----------------------------------------------------------------

enum {
    kOSAsyncRef64Count = 8,
    kOSAsyncRef64Size = kOSAsyncRef64Count * sizeof(io_user_reference_t),
};
// Where a client's asynchronous result goes: the port (with flag bits), the callback and refcon.
typedef io_user_reference_t OSAsyncReference64[kOSAsyncRef64Count];

enum {
    kIOAsyncReservedIndex = 0, // the notification port, ORed with kIOUCAsync64Flag
    kIOAsyncReservedCount,
    kIOAsyncCalloutFuncIndex = kIOAsyncReservedCount, // 1: the client's callback
    kIOAsyncCalloutRefconIndex,                       // 2: the client's refcon
    kIOAsyncCalloutCount,
};

// In the reserved word: the client is a 64-bit process.
constexpr io_user_reference_t kIOUCAsync64Flag = 1;
// The most argument words one asynchronous result carries.
constexpr uint32_t kMaxAsyncArgs = 16;

// ---- external methods -----------------------------------------------------------------------

// A dispatch entry's size that accepts any structure size.
constexpr uint32_t kIOUCVariableStructureSize = 0xFFFFFFFF;

enum { kIOExternalMethodArgumentsCurrentVersion = 2 };

// One call of an external method. Inputs are owned by the caller for the length of the call;
// outputs are the caller's buffers, whose counts and sizes the method may lower to what it wrote.
struct IOExternalMethodArguments {
    uint32_t version;
    uint32_t selector;

    mach_port_t asyncWakePort;
    io_user_reference_t* asyncReference;
    uint32_t asyncReferenceCount;

    const uint64_t* scalarInput;
    uint32_t scalarInputCount;

    const void* structureInput;
    uint32_t structureInputSize;

    IOMemoryDescriptor* structureInputDescriptor;

    uint64_t* scalarOutput;
    uint32_t scalarOutputCount;

    void* structureOutput;
    uint32_t structureOutputSize;

    IOMemoryDescriptor* structureOutputDescriptor;
    uint32_t structureOutputDescriptorSize;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

// One entry of a dispatch table: the function and the exact counts and sizes it takes.
struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    uint32_t checkScalarInputCount;
    uint32_t checkStructureInputSize;
    uint32_t checkScalarOutputCount;
    uint32_t checkStructureOutputSize;
};

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient);

public:
    // Default: init(); true for any task and type.
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);
    // Takes `properties` as the first properties (null: none), then the three-argument form.
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties);

    // The client closes the connection. Default: kIOReturnUnsupported.
    virtual IOReturn clientClose();
    // The owning process went away. Default: clientClose().
    virtual IOReturn clientDied();

    // The client names its notification port. Default (64-bit refcon): the 32-bit form with the
    // refcon cut to 32 bits; default (32-bit refcon): kIOReturnUnsupported.
    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type, io_user_reference_t refCon);
    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon);

    // Memory of `type` lent to the client: a descriptor retained for the caller, and map options
    // (kIOMapReadOnly: the client may only read it). Default: kIOReturnUnsupported.
    virtual IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory);

    // Calls dispatch->function(target or this, reference, arguments) after checking the call
    // against the entry: the scalar counts and both structure sizes must equal the entry's
    // (kIOUCVariableStructureSize accepts any size; a descriptor counts with its length).
    // kIOReturnBadArgument for null arguments or a mismatch, kIOReturnUnsupported for no entry
    // or no function.
    virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                    void* reference = nullptr);

    // Fills `reference` for results to `port`: the port in the reserved word, then callback and
    // refcon; the other words 0.
    static void setAsyncReference64(OSAsyncReference64 reference, mach_port_t port, mach_vm_address_t callback,
                                    io_user_reference_t refcon);
    // Sends `result` with `numArgs` argument words to the port of `reference`. Any context,
    // never blocks. kIOReturnNotReady when the reference names no port, kIOReturnBadArgument for
    // more than kMaxAsyncArgs words.
    static IOReturn sendAsyncResult64(OSAsyncReference64 reference, IOReturn result, io_user_reference_t args[],
                                      UInt32 numArgs);
    // The port a reference names (the flag bits masked off), or null.
    static mach_port_t asyncReferencePort(const OSAsyncReference64 reference);
};
