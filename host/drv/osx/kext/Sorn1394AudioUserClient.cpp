// ZelkFireWireUserClient: the connection's life, the selector table and its checks, the events
// and the memory types. The driver operations behind the selectors are in
// SornInterfaceCPLSupport.cpp.

#include "Sorn1394AudioUserClient.h"

#include <IOKit/IOLib.h>
#include <kern/Task.h>
#include <libkern/c++/OSArray.h>

#include <cstring>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"

#define super IOUserClient
OSDefineMetaClassAndStructors(ZelkFireWireUserClient, IOUserClient)

namespace {

constexpr uint32_t kFile = kPWBFileSorn1394AudioUserClient;
// Marks a table entry's structure as variable-size, so the family passes it on unchecked;
// AsyncRead and AsyncWrite check those sizes themselves.
constexpr uint32_t kVar = kIOUCVariableStructureSize;

namespace ioctl = krel::sorn::ioctl;
using krel::sorn::kKREL_SORN_DEVICES;

// Records arrive and leave through the caller's buffers, which need not be aligned for them:
// they are copied in and out whole.
template <class Record>
bool ReadInput(const IOExternalMethodArguments* args, Record* record)
{
    // Only an inline input of exactly the record's size is accepted: a missing buffer, one passed
    // by memory descriptor, or any other size fails, e.g. a 2-byte input where a uint32_t is
    // expected.
    if (!args->structureInput || args->structureInputDescriptor || args->structureInputSize != sizeof(Record))
        return false;
    std::memcpy(record, args->structureInput, sizeof(Record));
    return true;
}

template <class Record>
bool OutputFits(const IOExternalMethodArguments* args)
{
    // The output must likewise be inline and sized exactly for the record; WriteOutput copies
    // without looking at the size, so it relies on this check having passed first.
    return args->structureOutput && !args->structureOutputDescriptor && args->structureOutputSize == sizeof(Record);
}

template <class Record>
void WriteOutput(IOExternalMethodArguments* args, const Record& record)
{
    std::memcpy(args->structureOutput, &record, sizeof(Record));
    // The reply length reported back to the client is the record's size.
    args->structureOutputSize = sizeof(Record);
}

} // namespace

// Selector table: function, scalar inputs, structure input, scalar outputs, structure output.
// Selector 0 is answered by externalMethod itself and never reaches its entry.
const IOExternalMethodDispatch ZelkFireWireUserClient::sMethods[ioctl::kIoctlSelectorCount] = {
    {nullptr, 0, 0, 2, 0},
    {MethodGetVendorVersionStr, 0, 0, 0, sizeof(ioctl::VENDOR_VERSION_STR)},
    {MethodRegisterClient, 0, sizeof(ioctl::BUS_NOTIFICATION_CALLBACKS), 0, 0},
    {MethodGetConfigInfo, 0, 0, 0, sizeof(ioctl::BUS_CONFIG)},
    {MethodSetClock, 0, sizeof(uint32_t), 0, 0},
    {MethodSetSync, 0, sizeof(uint32_t), 0, 0},
    {MethodSetMaster, 0, sizeof(uint64_t), 0, 0},
    {MethodGetOpMode, 0, 0, 0, sizeof(uint32_t)},
    {MethodSetOpMode, 0, sizeof(uint32_t), 0, 0},
    {MethodGetNicknameTable, 0, 0, 0, sizeof(ioctl::NICKNAME_TABLE)},
    {MethodGetDisabledDevicesTable, 0, 0, 0, sizeof(ioctl::DISABLED_DEVICES_TABLE)},
    {MethodGetAudioErrorCount, 0, 0, 0, sizeof(ioctl::BUS_ERROR)},
    {MethodClearAudioErrorCount, 0, 0, 0, 0},
    {MethodGetBusControllerIdForDevice, 0, sizeof(uint32_t), 0, sizeof(uint64_t)},
    {MethodAddToReportedLatency, 0, sizeof(ioctl::REPORTED_LATENCY), 0, 0},
    {MethodGetCurrentClockParam, 0, sizeof(uint32_t), 0, sizeof(ioctl::DEVICE_CLOCK)},
    {MethodSetNickName, 0, sizeof(ioctl::DEVICE_NICKNAME), 0, sizeof(ioctl::DEVICE_NICKNAME)},
    {MethodGetNotificationQuadlets, 0, 0, 0, sizeof(ioctl::NOTIFICATION_QUADLETS)},
    {MethodSetDeviceState, 0, sizeof(ioctl::DEVICE_SET_STATE), 0, 0},
    {MethodAsyncRead, 0, kVar, 0, kVar},
    {MethodAsyncWrite, 0, kVar, 0, 0},
    {MethodGetMIDIInfo, 0, 0, 0, sizeof(ioctl::DEVICE_MIDI_INFO)},
    {MethodSetMIDIDataReceivedEvent, 0, sizeof(ioctl::MIDI_DATA_RECEIVED_EVENT), 0, 0},
    {MethodGetAndClearDriverSettingsFlag, 0, 0, 0, sizeof(uint32_t)},
    {MethodRestoreDriverSettings, 0, sizeof(ioctl::DRIVER_RESTORE_SETTINGS), 0, 0},
};

// ---------------------------------------------------------------------------------------------
// Life of a connection (the bridge's threads)

bool ZelkFireWireUserClient::initWithTask(task_t owningTask, void* securityID, UInt32 type)
{
    // The base class must accept the task first; a null task then fails before any state is set.
    if (!super::initWithTask(owningTask, securityID, type))
        return false;
    if (!owningTask)
        return false;
    // The task reference taken here is dropped in clientClose, or in free if the connection never
    // closed.
    owningTask->retain();
    {
        std::lock_guard guard(m_lock);
        m_task = owningTask;
        m_provider = nullptr;
    }
    // Every device slot's pending notification bits start at zero.
    for (auto& word : m_notificationWords)
        word = 0;
    if (krel::PWB_StdEnabled(kPWBCatTrace)) {
        // Three 64-bit trace arguments carry the name's bytes, and bytes past the name stay zero,
        // e.g. a 10-character name fills packed[0] and two bytes of packed[1].
        int64_t packed[3] = {};
        // The first 24 characters of the name, unterminated when it is that long.
        const char* name = owningTask->name();
        // strnlen stops at the array's size, so no more than 24 bytes are read from the name.
        std::memcpy(packed, name, strnlen(name, sizeof(packed)));
        PWB_STD_MSG(kPWBCatTrace, kFile, packed[0], packed[1], packed[2], type);
    }
    return true;
}

bool ZelkFireWireUserClient::start(IOService* provider)
{
    if (!super::start(provider))
        return false;
    // A provider of another class still lets start succeed, but m_provider stays null, so
    // externalMethod answers every selector with not attached.
    ZelkFireWire* driver = OSDynamicCast(ZelkFireWire, provider);
    if (driver) {
        // This reference is dropped in clientClose or, failing that, in free.
        driver->retain();
        {
            std::lock_guard guard(m_lock);
            m_provider = driver;
        }
        // m_provider is set before the driver adds the connection, and runAction returns only
        // after the work loop has added it.
        driver->getWorkLoop()->runAction(ZelkFireWire::AddUserClientAction, driver, this);
    } else {
        PWB_STD_MSG(kPWBCatWarning, kFile, reinterpret_cast<intptr_t>(provider), 0, 0, 0);
    }
    // No bus event is wanted until RegisterClient names callbacks, and MIDI notifications start
    // off; the MIDI flag is changed under the spin lock because the isochronous path reads it.
    for (bool& wanted : m_wanted)
        wanted = false;
    LockMIDI();
    m_midiEnabled = false;
    UnlockMIDI();
    return true;
}

IOReturn ZelkFireWireUserClient::registerNotificationPort(mach_port_t port, UInt32, io_user_reference_t)
{
    // The port is retained before the lock is taken and released once the array holds it, so the
    // array's own reference keeps it alive; m_port itself holds none.
    if (port)
        port->retain();
    std::lock_guard guard(m_lock);
    if (port) {
        // Earlier ports stay retained: references built with them may still be in use.
        if (!m_ports)
            m_ports = OSArray::withCapacity(1);
        if (m_ports)
            m_ports->setObject(port);
        port->release();
    }
    m_port = port;
    // From here SendEventNotification and SendMIDIDataReceivedNotification stop dropping their
    // events with a warning.
    m_portSet = true;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon)
{
    // The 32-bit reference value is widened and handed to the 64-bit form.
    return registerNotificationPort(port, type, static_cast<io_user_reference_t>(refCon));
}

IOReturn ZelkFireWireUserClient::clientClose()
{
    ZelkFireWire* driver = nullptr;
    task_t task = nullptr;
    {
        // Task and provider are taken out together under the lock, so a racing CopyProvider gets
        // either the driver or null, and later selectors fail as not attached or not open.
        std::lock_guard guard(m_lock);
        task = m_task;
        m_task = nullptr;
        driver = m_provider;
        m_provider = nullptr; // selectors from here on answer "not open"
    }
    // Drops the task reference taken in initWithTask.
    OSSafeReleaseNULL(task);
    if (driver) {
        // Behind every action already running on the work loop; afterwards the driver neither
        // sends events to this connection nor notifies it of MIDI.
        driver->getWorkLoop()->runAction(ZelkFireWire::RemoveUserClientAction, driver, this);
        // The MIDI flag is read and cleared in one locked step, so the driver hears of the MIDI
        // connection closing once, and only when it was open.
        LockMIDI();
        const bool midi = m_midiEnabled;
        m_midiEnabled = false;
        UnlockMIDI();
        if (midi)
            driver->MIDIConnectionChanged(false);
        // Drops the reference taken in start, after the driver's last use here.
        driver->release();
    }
    {
        // Ports are dropped only after the driver removed the connection, so no event is sent
        // through a port this release frees.
        std::lock_guard guard(m_lock);
        m_port = nullptr;
        m_portSet = false;
        OSSafeReleaseNULL(m_ports);
    }
    terminate();
    return kIOReturnSuccess;
}

void ZelkFireWireUserClient::free()
{
    {
        // Releases whatever clientClose did not, as when the connection is freed without a close;
        // after a close these are already null.
        std::lock_guard guard(m_lock);
        OSSafeReleaseNULL(m_provider);
        OSSafeReleaseNULL(m_task);
        OSSafeReleaseNULL(m_ports);
        m_port = nullptr;
    }
    super::free();
}

ZelkFireWire* ZelkFireWireUserClient::CopyProvider() const
{
    std::lock_guard guard(m_lock);
    // The caller gets its own reference, or null once the connection closed, and must release it.
    if (m_provider)
        m_provider->retain();
    return m_provider;
}

mach_port_t ZelkFireWireUserClient::Port() const
{
    std::lock_guard guard(m_lock);
    // The port comes back without a reference; m_ports keeps it alive until clientClose.
    return m_port;
}

IOReturn ZelkFireWireUserClient::clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory)
{
    // Without an out pointer nothing can be returned; otherwise it is cleared first, so every
    // failure leaves it null.
    if (!memory)
        return kIOReturnBadArgument;
    *memory = nullptr;
    ZelkFireWire* driver = CopyProvider();
    // Once the connection closed there is no driver memory to lend, reported as no memory.
    if (!driver)
        return kIOReturnNoMemory;
    IOMemoryDescriptor* descriptor = nullptr;
    switch (type) {
    case krel::sorn::kMemoryTypeMIDIBuffers:
        // The MIDI buffer block is lent for reading and writing, kMIDIBufferBlockBytes long.
        descriptor = IOMemoryDescriptor::withAddress(driver->MIDIBufferBlock(), krel::sorn::kMIDIBufferBlockBytes,
                                                     kIODirectionInOut);
        break;
    case krel::sorn::kMemoryTypeInterfaceReady:
        // Lent read-only: a client must not fake readiness for the other connections.
        descriptor = IOMemoryDescriptor::withAddress(const_cast<uint32_t*>(driver->InterfaceReadyWord()),
                                                     sizeof(uint32_t), kIODirectionIn);
        // options may be null, and then the read-only flag is not added.
        if (options)
            *options |= kIOMapReadOnly;
        break;
    default:
        // An unknown type is traced and then fails below as no memory.
        PWB_STD_MSG(kPWBCatError, kFile, type, 0, 0, 0);
        break;
    }
    // The driver reference goes before the descriptor is returned; the descriptor only points at
    // memory the driver keeps.
    driver->release();
    if (!descriptor)
        return kIOReturnNoMemory;
    *memory = descriptor; // retained for the caller; the memory stays the driver's
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// Events (work loop; MIDI from the isochronous path)

void ZelkFireWireUserClient::SendEventNotification(krel::sorn::BUS_NOTIFICATION event)
{
    // An event index outside the table is ignored.
    if (event >= krel::sorn::kBusNotificationCount)
        return;
    // Before any port is registered there is nowhere to send, so the event is dropped with a
    // warning.
    if (!m_portSet) {
        PWB_STD_MSG(kPWBCatWarning, kFile, event, 0, 0, 0);
        return;
    }
    if (m_wanted[event]) {
        // A wanted event goes to the callback RegisterClient stored for it, with no arguments.
        IOUserClient::sendAsyncResult64(m_eventReferences[event], kIOReturnSuccess, nullptr, 0);
        return;
    }
    // An unwanted event is warned about only while MIDI notifications are off.
    LockMIDI();
    const bool midi = m_midiEnabled;
    UnlockMIDI();
    if (!midi)
        PWB_STD_MSG(kPWBCatWarning, kFile, event, 1, 0, 0);
}

void ZelkFireWireUserClient::SendMIDIDataReceivedNotification()
{
    // Without a port the notification is dropped with a real-time trace.
    if (!m_portSet) {
        PWB_RLT_MSG(kPWBCatMIDI | kPWBCatWarning, kFile, 0, 0, 0, 0);
        return;
    }
    LockMIDI();
    // The send happens inside the spin lock, so SetMIDIDataReceivedEvent cannot replace the
    // reference or turn MIDI off in the middle of it.
    if (m_midiEnabled)
        IOUserClient::sendAsyncResult64(m_midiReference, kIOReturnSuccess, nullptr, 0);
    UnlockMIDI();
}

void ZelkFireWireUserClient::AddNotificationBits(uint32_t slot, uint32_t bits)
{
    // Bits for an out-of-range slot are dropped; the rest accumulate with fetch_or until
    // GetNotificationQuadlets takes them.
    if (slot < kKREL_SORN_DEVICES)
        m_notificationWords[slot].fetch_or(bits);
}

void ZelkFireWireUserClient::LockMIDI() const
{
    // A spin lock for the MIDI flag and reference, usable from the isochronous path: test_and_set
    // with acquire pairs with the release in UnlockMIDI, and on x86 the pause hint eases the spin.
    while (m_midiBusy.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void ZelkFireWireUserClient::UnlockMIDI() const
{
    m_midiBusy.clear(std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Selector dispatch

IOReturn ZelkFireWireUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                                IOExternalMethodDispatch*, OSObject*, void* reference)
{
    if (!arguments)
        return kIOReturnBadArgument;
    // The provider reference serves only the attached test and is dropped at once; a closed or
    // inactive connection answers not attached.
    ZelkFireWire* driver = CopyProvider();
    const bool attached = driver && !isInactive();
    OSSafeReleaseNULL(driver);
    if (!attached)
        return kIOReturnNotAttached;
    // The selector is range-checked before it indexes sMethods.
    if (selector >= ioctl::kIoctlSelectorCount)
        return kIOReturnBadArgument;
    // The version selector is answered here, so its null table entry is never called.
    if (selector == ioctl::kIoctlGetVersion)
        return GetVersion(arguments);
    // The family checks scalar counts and structure sizes against the entry, except those marked
    // kVar, and calls its function with this connection as target.
    return super::externalMethod(selector, arguments, const_cast<IOExternalMethodDispatch*>(&sMethods[selector]), this,
                                 reference);
}

IOReturn ZelkFireWireUserClient::GetVersion(IOExternalMethodArguments* args) const
{
    // One scalar output gives the driver version, two add the interface version, and any other
    // count fails.
    if (!args->scalarOutput || (args->scalarOutputCount != 1 && args->scalarOutputCount != 2))
        return kIOReturnBadArgument;
    args->scalarOutput[0] = krel::sorn::kDriverVersion;
    if (args->scalarOutputCount == 2)
        args->scalarOutput[1] = krel::sorn::kIoctlAPIVersion;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::Dispatch(OSObject* target, IOExternalMethodArguments* args, IOWorkLoop::Action action)
{
    ZelkFireWireUserClient* self = OSDynamicCast(ZelkFireWireUserClient, target);
    if (!self || !args)
        return kIOReturnBadArgument;
    // The connection may have closed since externalMethod checked; the reference held here keeps
    // the driver alive while its work loop runs the operation.
    ZelkFireWire* driver = self->CopyProvider();
    if (!driver)
        return kIOReturnNotOpen;
    // The action runs on the driver's work loop with its gate held and returns only afterwards, so
    // operations never overlap each other or the driver's own work-loop actions.
    IOReturn result = driver->getWorkLoop()->runAction(action, self, args);
    driver->release();
    return result;
}

IOReturn ZelkFireWireUserClient::RunOperation(OSObject* target, void* arguments,
                                              IOReturn (ZelkFireWireUserClient::*operation)(IOExternalMethodArguments*))
{
    ZelkFireWireUserClient* self = OSDynamicCast(ZelkFireWireUserClient, target);
    auto* args = static_cast<IOExternalMethodArguments*>(arguments);
    if (!self || !args)
        return kIOReturnBadArgument;
    // Whatever the operation leaves unwritten reaches the client as zeros, never as stale bytes.
    if (args->structureOutput && !args->structureOutputDescriptor)
        std::memset(args->structureOutput, 0, args->structureOutputSize);
    // The member operation then runs with the output already cleared.
    return (self->*operation)(args);
}

// Each operation gets two static functions: Method, the table's entry, which hands the call to
// Dispatch, and Action, which the work loop runs and which reaches the member operation through
// RunOperation.
#define ZELK_UC_DEFINE(Name)                                                                     \
    IOReturn ZelkFireWireUserClient::Method##Name(OSObject* target, void*, IOExternalMethodArguments* args) \
    {                                                                                            \
        return Dispatch(target, args, Action##Name);                                             \
    }                                                                                            \
    IOReturn ZelkFireWireUserClient::Action##Name(OSObject* target, void* args, void*, void*, void*) \
    {                                                                                            \
        return RunOperation(target, args, &ZelkFireWireUserClient::Name);                        \
    }

// One pair per table entry except selector 0; each name must match an operation member declared in
// the class.
ZELK_UC_DEFINE(GetVendorVersionStr)
ZELK_UC_DEFINE(RegisterClient)
ZELK_UC_DEFINE(GetConfigInfo)
ZELK_UC_DEFINE(SetClock)
ZELK_UC_DEFINE(SetSync)
ZELK_UC_DEFINE(SetMaster)
ZELK_UC_DEFINE(GetOpMode)
ZELK_UC_DEFINE(SetOpMode)
ZELK_UC_DEFINE(GetNicknameTable)
ZELK_UC_DEFINE(GetDisabledDevicesTable)
ZELK_UC_DEFINE(GetAudioErrorCount)
ZELK_UC_DEFINE(ClearAudioErrorCount)
ZELK_UC_DEFINE(GetBusControllerIdForDevice)
ZELK_UC_DEFINE(AddToReportedLatency)
ZELK_UC_DEFINE(GetCurrentClockParam)
ZELK_UC_DEFINE(SetNickName)
ZELK_UC_DEFINE(GetNotificationQuadlets)
ZELK_UC_DEFINE(SetDeviceState)
ZELK_UC_DEFINE(AsyncRead)
ZELK_UC_DEFINE(AsyncWrite)
ZELK_UC_DEFINE(GetMIDIInfo)
ZELK_UC_DEFINE(SetMIDIDataReceivedEvent)
ZELK_UC_DEFINE(GetAndClearDriverSettingsFlag)
ZELK_UC_DEFINE(RestoreDriverSettings)
#undef ZELK_UC_DEFINE

// ---------------------------------------------------------------------------------------------
// The connection's operations (work loop). Each checks the driver again (the connection may
// have closed while the call waited for the work loop) and its record sizes.

// The driver of an operation, or kIOReturnNotOpen once the connection closed. Dispatch holds a
// reference to it for the whole call.
#define ZELK_UC_DRIVER(driver)                                                                   \
    ZelkFireWire* driver = CopyProvider();                                                       \
    if (!driver)                                                                                 \
        return kIOReturnNotOpen;                                                                 \
    driver->release();

// Fixed-size get: the driver fills a local record, which goes out whole.
#define ZELK_UC_GET(Name, Record, Call)                                                          \
    IOReturn ZelkFireWireUserClient::Name(IOExternalMethodArguments* args)                      \
    {                                                                                            \
        ZELK_UC_DRIVER(driver)                                                                   \
        if (!OutputFits<Record>(args))                                                           \
            return kIOReturnBadArgument;                                                         \
        Record record{};                                                                         \
        IOReturn result = driver->Call(&record);                                                 \
        if (result == kIOReturnSuccess)                                                          \
            WriteOutput(args, record);                                                           \
        return result;                                                                           \
    }

// Fixed-size set with one value.
#define ZELK_UC_SET(Name, Value, Call)                                                           \
    IOReturn ZelkFireWireUserClient::Name(IOExternalMethodArguments* args)                      \
    {                                                                                            \
        ZELK_UC_DRIVER(driver)                                                                   \
        Value value{};                                                                           \
        if (!ReadInput(args, &value))                                                            \
            return kIOReturnBadArgument;                                                         \
        return driver->Call(value);                                                              \
    }

ZELK_UC_GET(GetVendorVersionStr, ioctl::VENDOR_VERSION_STR, GetVendorVersionStr)
ZELK_UC_GET(GetConfigInfo, ioctl::BUS_CONFIG, GetConfigInfo)
ZELK_UC_GET(GetOpMode, uint32_t, GetOpMode)
ZELK_UC_GET(GetNicknameTable, ioctl::NICKNAME_TABLE, GetNicknameTable)
ZELK_UC_GET(GetDisabledDevicesTable, ioctl::DISABLED_DEVICES_TABLE, GetDisabledDevicesTable)
ZELK_UC_GET(GetAudioErrorCount, ioctl::BUS_ERROR, GetAudioErrorCount)
ZELK_UC_GET(GetMIDIInfo, ioctl::DEVICE_MIDI_INFO, GetMIDIInfo)
ZELK_UC_GET(GetAndClearDriverSettingsFlag, uint32_t, GetAndClearDriverSettingsFlag)
ZELK_UC_SET(SetClock, uint32_t, SetNewSamplingRate)
ZELK_UC_SET(SetSync, uint32_t, SetNewClockSyncSource)
ZELK_UC_SET(SetMaster, uint64_t, SetNewMaster)
ZELK_UC_SET(SetOpMode, uint32_t, SetOpMode)
#undef ZELK_UC_GET
#undef ZELK_UC_SET

IOReturn ZelkFireWireUserClient::ClearAudioErrorCount(IOExternalMethodArguments*)
{
    ZELK_UC_DRIVER(driver)
    return driver->ClearAudioErrorCount();
}

IOReturn ZelkFireWireUserClient::RegisterClient(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    ioctl::BUS_NOTIFICATION_CALLBACKS callbacks{};
    if (!ReadInput(args, &callbacks))
        return kIOReturnBadArgument;
    // Every reference built below uses the port registered now; registering a later port does not
    // change them.
    mach_port_t port = Port();
    for (uint32_t i = 0; i < krel::sorn::kBusNotificationCount; ++i) {
        // A nonzero callback arms its event, the reference recording port, callback and refcon,
        // with the 64-bit flag for 64-bit clients; a zero callback disarms it, so each call
        // replaces the whole set, e.g. registering only callback 2 turns every other event off.
        if (callbacks.callback[i] != 0) {
            IOUserClient::setAsyncReference64(m_eventReferences[i], port, callbacks.callback[i], callbacks.refcon);
            if (callbacks.pointer_bits == ioctl::kPointerBits64)
                m_eventReferences[i][kIOAsyncReservedIndex] |= kIOUCAsync64Flag;
            m_wanted[i] = true;
        } else {
            m_wanted[i] = false;
        }
    }
    // A client that registers while the interface is ready would otherwise wait for the next
    // restart to learn it.
    if (driver->InterfaceReady() == 1)
        SendEventNotification(krel::sorn::kBusNotificationInterfaceReady);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::GetBusControllerIdForDevice(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    uint32_t slot = 0;
    // Both the slot input and the uint64_t output must be exactly sized before the driver is
    // asked.
    if (!ReadInput(args, &slot) || !OutputFits<uint64_t>(args))
        return kIOReturnBadArgument;
    uint64_t guid = 0;
    IOReturn result = driver->GetBusControllerIdForDevice(slot, &guid);
    // The controller id is written only on success; otherwise the client sees the zeros
    // RunOperation left.
    if (result == kIOReturnSuccess)
        WriteOutput(args, guid);
    return result;
}

IOReturn ZelkFireWireUserClient::AddToReportedLatency(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    ioctl::REPORTED_LATENCY latency{};
    if (!ReadInput(args, &latency))
        return kIOReturnBadArgument;
    // Only the record's two extra latencies are passed on to the driver.
    return driver->AddToReportedLatency(latency.input_extra, latency.output_extra);
}

IOReturn ZelkFireWireUserClient::GetCurrentClockParam(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    uint32_t slot = 0;
    // Same pattern: a slot in, a whole DEVICE_CLOCK record out, written only on success.
    if (!ReadInput(args, &slot) || !OutputFits<ioctl::DEVICE_CLOCK>(args))
        return kIOReturnBadArgument;
    ioctl::DEVICE_CLOCK clock{}; // all zero for a slot above 4 or a free slot
    IOReturn result = driver->GetCurrentClockParam(slot, &clock);
    if (result == kIOReturnSuccess)
        WriteOutput(args, clock);
    return result;
}

IOReturn ZelkFireWireUserClient::SetNickName(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    ioctl::DEVICE_NICKNAME request{};
    if (!ReadInput(args, &request) || !OutputFits<ioctl::DEVICE_NICKNAME>(args))
        return kIOReturnBadArgument;
    ioctl::DEVICE_NICKNAME reply{};
    // Request and reply are separate records, and the reply goes out whole only on success.
    IOReturn result = driver->SetNickName(&request, &reply);
    if (result == kIOReturnSuccess)
        WriteOutput(args, reply);
    return result;
}

IOReturn ZelkFireWireUserClient::GetNotificationQuadlets(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    (void)driver;
    if (!OutputFits<ioctl::NOTIFICATION_QUADLETS>(args))
        return kIOReturnBadArgument;
    ioctl::NOTIFICATION_QUADLETS words{};
    for (uint32_t slot = 0; slot < kKREL_SORN_DEVICES; ++slot)
        words.quadlets[slot] = m_notificationWords[slot].exchange(0);
    WriteOutput(args, words);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::SetDeviceState(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    ioctl::DEVICE_SET_STATE request{};
    if (!ReadInput(args, &request))
        return kIOReturnBadArgument;
    return driver->SetDeviceState(&request);
}

IOReturn ZelkFireWireUserClient::AsyncRead(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    const uint32_t in = args->structureInputSize;
    const uint32_t out = args->structureOutputSize;
    // Both buffers must be inline and between kAsyncIOMinBytes and kAsyncIOMaxBytes long; the
    // table entry's kVar leaves these checks to this code.
    if (!args->structureInput || args->structureInputDescriptor || !args->structureOutput
        || args->structureOutputDescriptor || in < ioctl::kAsyncIOMinBytes || in > ioctl::kAsyncIOMaxBytes
        || out < ioctl::kAsyncIOMinBytes || out > ioctl::kAsyncIOMaxBytes)
        return kIOReturnBadArgument;
    ioctl::DEVICE_ASYNC_IO header{};
    // Only the header is taken from the input; whatever follows it in the input is not used by a
    // read.
    std::memcpy(&header, args->structureInput, sizeof(header));
    // The length is checked against the room after the header (out >= 20, so no wrap-around): a
    // sum of header and length could overflow and pass.
    if (header.idx >= kKREL_SORN_DEVICES || header.length % 4 != 0 || header.length > out - sizeof(header))
        return kIOReturnBadArgument;
    // A slot with no unit fails as no device.
    ZelkFireWireAudio* unit = driver->DeviceRecord(header.idx).unit;
    if (!unit)
        return kIOReturnNoDevice;
    // The largest length that passes is kAsyncIOMaxBytes minus the header, which is exactly this
    // array's size.
    uint32_t data[(ioctl::kAsyncIOMaxBytes - sizeof(header)) / 4];
    // Only the low 16 bits of address_hi go to the unit, with address_lo beside them; a failed
    // read returns kIOReturnError.
    if (!unit->AsyncRead(header.length, data, static_cast<uint16_t>(header.address_hi & 0xFFFF), header.address_lo))
        return kIOReturnError;
    auto* reply = static_cast<uint8_t*>(args->structureOutput);
    // The reply is the request's header followed by the data, and the reported size shrinks to
    // those bytes, e.g. a header with length 8 gives a reply of the header's size plus 8.
    std::memcpy(reply, &header, sizeof(header));
    std::memcpy(reply + sizeof(header), data, header.length);
    args->structureOutputSize = sizeof(header) + header.length;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::AsyncWrite(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    const uint32_t in = args->structureInputSize;
    // Like AsyncRead, but only the input is checked, and the length must fit in the input after
    // its header.
    if (!args->structureInput || args->structureInputDescriptor || in < ioctl::kAsyncIOMinBytes
        || in > ioctl::kAsyncIOMaxBytes)
        return kIOReturnBadArgument;
    ioctl::DEVICE_ASYNC_IO header{};
    std::memcpy(&header, args->structureInput, sizeof(header));
    if (header.idx >= kKREL_SORN_DEVICES || header.length % 4 != 0 || header.length > in - sizeof(header))
        return kIOReturnBadArgument;
    ZelkFireWireAudio* unit = driver->DeviceRecord(header.idx).unit;
    if (!unit)
        return kIOReturnNoDevice;
    uint32_t data[(ioctl::kAsyncIOMaxBytes - sizeof(header)) / 4];
    // The payload is copied into a local aligned array before the unit sees it.
    std::memcpy(data, static_cast<const uint8_t*>(args->structureInput) + sizeof(header), header.length);
    if (!unit->AsyncWrite(header.length, data, static_cast<uint16_t>(header.address_hi & 0xFFFF), header.address_lo))
        return kIOReturnError;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::SetMIDIDataReceivedEvent(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    ioctl::MIDI_DATA_RECEIVED_EVENT event{};
    if (!ReadInput(args, &event))
        return kIOReturnBadArgument;
    // The port is read before the spin lock is taken, so m_lock is never taken while the spin lock
    // is held.
    mach_port_t port = Port();
    LockMIDI();
    const bool was = m_midiEnabled;
    // A nonzero callback arms MIDI notifications with the same reference rules as RegisterClient;
    // a zero one turns them off.
    if (event.callback != 0) {
        IOUserClient::setAsyncReference64(m_midiReference, port, event.callback, event.refcon);
        if (event.pointer_bits == ioctl::kPointerBits64)
            m_midiReference[kIOAsyncReservedIndex] |= kIOUCAsync64Flag;
        m_midiEnabled = true;
    } else {
        m_midiEnabled = false;
    }
    const bool now = m_midiEnabled;
    UnlockMIDI();
    // The driver is told only of a change, and outside the spin lock, so repeating the same
    // registration tells it nothing.
    if (was != now)
        driver->MIDIConnectionChanged(now);
    return kIOReturnSuccess;
}

IOReturn ZelkFireWireUserClient::RestoreDriverSettings(IOExternalMethodArguments* args)
{
    ZELK_UC_DRIVER(driver)
    ioctl::DRIVER_RESTORE_SETTINGS settings{};
    // The settings record must arrive exactly sized before the driver restores from it.
    if (!ReadInput(args, &settings))
        return kIOReturnBadArgument;
    return driver->RestoreDriverSettings(&settings);
}
