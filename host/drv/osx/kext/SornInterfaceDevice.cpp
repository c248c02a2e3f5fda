// ZelkFireWire: start and end, the device table, the client set, the host-side tables and the
// settings-daemon wake-up. Population and notifications are in SornInterfaceDevice_X.cpp, the
// streaming restart in SornInterfaceStreams.cpp.

#include "SornInterfaceDevice.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOPlatformExpert.h>
#include <libkern/c++/OSCollectionIterator.h>
#include <sys/kpi_socket.h>

#include <cstring>

#include "PWB_DriverLib.h"
#include "Sorn1394AudioDevice.h"
#include "SornSettingsDaemon.h"
#include "SornUtils.h"

#define super IOAudioDevice
// Gives the class its runtime type, which the static action functions below check with
// OSDynamicCast before using their target.
OSDefineMetaClassAndStructors(ZelkFireWire, IOAudioDevice)

std::atomic<ZelkFireWire*> gpZelkFireWire{nullptr};
// Single-instance flag: 0 while free, 1 once an object's initHardware wins the compare-exchange.
// Only ReleaseMainInterface clears it, and only for the object whose m_holdsMainInterface is set.
std::atomic<uint32_t> sMainInterfaceSelected{0};
// initHardware sets this and the two counters after it to 0 on each start; the last two are not
// reset here.
std::atomic<int32_t> gSAZelkFireWire{0};
std::atomic<int32_t> gCACZelkFireWire{0};
std::atomic<int32_t> gDTTHZelkFireWire{0};
std::atomic<int32_t> gNATWFZelkFireWire{0};
std::atomic<int32_t> gMLNRZelkFireWire{0};

const char* const kZelkFireWireBanner = "Zelk FireWire - 4.1.0.14624 (x86_64) Oct  3 2012 02:27:26\n";

namespace {

// File identifier passed as the second argument of every log message in this file.
constexpr uint32_t kFile = kPWBFileSornInterfaceDevice;

constexpr uint32_t kDefaultClockCapabilities = 0x7F;   // CLOCK 0 to 6
constexpr uint32_t kDefaultSyncCapabilities = 0x10FF;  // "AES 1" to "Word Clock" and "Internal"
constexpr uint32_t kTransportType1394 = 0x31333934;    // '1394'
constexpr const char* kConfigurationApplication = "com.tarv.zelk.control";

// Copies at most size - 1 characters and then terminates, so size must be at least 1; a null
// source gives an empty string. Bytes after the terminator are left as they were, e.g. size 64
// with a 100-character source copies 63 and writes dest[63] = 0.
void CopyText(char* dest, size_t size, const char* source)
{
    size_t n = source ? strnlen(source, size - 1) : 0;
    std::memcpy(dest, source, n);
    dest[n] = '\0';
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start and end

bool ZelkFireWire::init(OSDictionary* properties)
{
    krel::PWB_OpenConnection(); // the driver runs with or without the log service
    PWB_STD_MSG(kPWBCatTrace, kFile, krel::sorn::kDriverVersion, 0, 0, 0);
    // The platform names are read and logged only while trace messages are enabled.
    if (krel::PWB_StdEnabled(kPWBCatTrace)) {
        // The first 32 bytes of the model and machine names, packed into the four arguments.
        if (IOPlatformExpert* platform = getPlatform()) {
            // Zeroed first, because all 32 packed bytes are copied whatever the name's length, so
            // a short name is padded with zeros.
            char model[64] = {};
            char machine[64] = {};
            platform->getModelName(model, sizeof(model));
            platform->getMachineName(machine, sizeof(machine));
            for (const char* name : {model, machine}) {
                int64_t packed[4] = {};
                std::memcpy(packed, name, sizeof(packed));
                PWB_STD_MSG(kPWBCatTrace, kFile, packed[0], packed[1], packed[2], packed[3]);
            }
        }
    }
    // The base class's init runs after the log connection is open and the trace has been written;
    // its result is returned unchanged.
    return super::init(properties);
}

bool ZelkFireWire::initHardware(IOService* provider)
{
    PWB_STD_MSG(kPWBCatTrace, kFile, reinterpret_cast<intptr_t>(provider), 0, 0, 0);
    IOLog("%s", kZelkFireWireBanner);

    // expected must start at 0. The exchange succeeds only while no object holds the flag, and on
    // failure expected receives the current value.
    uint32_t expected = 0;
    if (!sMainInterfaceSelected.compare_exchange_strong(expected, 1)) {
        PWB_STD_MSG(kPWBCatWarning, kFile, 0, 0, 0, 0);
        return false; // a second driver object never starts
    }
    // Marks this object as the holder, so that ReleaseMainInterface gives the flag back only from
    // here.
    m_holdsMainInterface = true;

    // Published before set-up completes; ResetStartFlag and free clear it only while it still
    // points at this object.
    gpZelkFireWire = this;
    gSAZelkFireWire = 0;
    gDTTHZelkFireWire = 0;
    gCACZelkFireWire = 0;
    m_writeStreamRegisters = true;

    // A starting capacity; the set holds every client that AddUserClient accepts.
    m_clients = OSSet::withCapacity(1);
    if (!m_clients) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
        ResetStartFlag();
        return false;
    }

    // Must precede every use of m_interfaceReady, which points into this allocation and is null
    // until it succeeds.
    if (!AllocateSharedMemory()) {
        PWB_STD_MSG(kPWBCatError, kFile, 1, 0, 0, 0);
        ResetStartFlag();
        return false;
    }

    m_arrivals = 0;
    m_interfaceReady->store(0);
    m_deviceCount = 0;
    // Every slot's unit becomes null, and a null unit is how FindFreeSlot and every table loop
    // recognise a free slot.
    for (SORN_DEVICE_STRUCT& record : m_devices)
        record = SORN_DEVICE_STRUCT{};
    std::memset(m_removed, 0, sizeof(m_removed));
    // Starts as the identity order: position i holds slot i.
    for (uint32_t i = 0; i < krel::sorn::kKREL_SORN_DEVICES; ++i)
        m_deviceOrder[i] = i;
    std::memset(m_nicknames, 0, sizeof(m_nicknames));
    std::memset(m_disabledDevices, 0, sizeof(m_disabledDevices));
    ResetStreamRecords();

    m_clockCapabilities = kDefaultClockCapabilities;
    m_syncCapabilities = kDefaultSyncCapabilities;
    std::memset(m_clockSourceNames, 0, sizeof(m_clockSourceNames));
    // Each of the kSornSyncSourceCount names is cut to fit kSornClockSourceNameBytes and
    // terminated.
    for (uint32_t n = 0; n < kSornSyncSourceCount; ++n)
        CopyText(m_clockSourceNames[n], kSornClockSourceNameBytes, krel::sorn::ClockSourceIndexToDefaultName(n));
    // The requested rate and clock index must agree; SetNewSamplingRate and RestoreDriverSettings
    // keep them together through SampleIndexToSampleRate.
    m_requestedSampleRate = 48000;
    m_requestedClock = krel::sorn::kClock48k;
    m_requestedSync = krel::sorn::kSyncInternal;
    m_opMode = 1;
    // An all-ones GUID is what the master fields hold before any master is requested or elected.
    m_currentMasterGuid = ~0ULL;
    m_masterHostControllerGuid = ~0ULL;
    m_requestedMasterGuid = ~0ULL;
    m_inputExtraLatency = m_outputExtraLatency = 0;
    m_masterInputLatency = m_masterOutputLatency = 0;

    UpdateIsochBufferParams();
    // The current values start as copies of the requested ones, so GetConfigInfo reports the
    // defaults before any restart has run.
    m_currentSync = m_requestedSync;
    m_currentClock = m_requestedClock;
    m_currentSampleRate = m_requestedSampleRate;
    // With slot 0 as master, GetConfigInfo reports a master GUID only once slot 0 holds a unit;
    // until then the field stays 0.
    m_masterSlot = 0;
    m_engine = nullptr;
    m_engineRunning = false;
    m_enginePausedByStop = false;
    m_midiEnabled = false;
    m_midiConnections = 0;

    // These names stand until the first device arrives, when StartDev replaces them with that
    // unit's names.
    setDeviceName("SORN EVM");
    setDeviceShortName("SORN");
    setManufacturerName("ZE Duvoduzezado");
    setDeviceTransportType(kTransportType1394);
    setConfigurationApplicationBundle(kConfigurationApplication);

    m_changeCounter = 0;
    m_lastSeenChangeCount = 0;
    m_restartCountdown = 0;
    m_restartRunning = false;
    m_daemonWake = false;
    std::memset(m_errorCounters, 0, sizeof(m_errorCounters));
    // Starts at 1, so the daemon's first GetAndClearDriverSettingsFlag reads 1; the exchange
    // leaves 0 for later calls.
    m_settingsFlag = 1;

    IOWorkLoop* workLoop = getWorkLoop();
    // With no work loop, the timer stays null and the start fails on the next line.
    m_restartTimer = workLoop ? IOTimerEventSource::timerEventSource(this, TimerFired) : nullptr;
    if (!m_restartTimer || workLoop->addEventSource(m_restartTimer) != kIOReturnSuccess) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
        ResetStartFlag();
        return false;
    }
    m_timerPeriodUS = kTimerPeriodUS; // not armed before the first device

    m_writeNotificationHead = 0;
    m_writeNotificationTail = 0;
    // workLoop is non-null here, because a null work loop left m_restartTimer null and returned
    // above.
    m_notificationTimer = IOTimerEventSource::timerEventSource(this, NotificationTimerFired);
    if (!m_notificationTimer || workLoop->addEventSource(m_notificationTimer) != kIOReturnSuccess) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
        ResetStartFlag();
        return false;
    }

    // Registered only after all state is set, so clients that find the service see a complete
    // object; the daemon is woken afterwards.
    registerService();
    TriggerLaunchDaemon();
    return true;
}

// A start that failed after taking the single-instance flag gives it back, so that a later
// driver object can still start; whatever it created is released by free.
void ZelkFireWire::ResetStartFlag()
{
    // The compare-exchange clears the global only while it still names this object, leaving
    // another object's pointer in place.
    ZelkFireWire* self = this;
    gpZelkFireWire.compare_exchange_strong(self, nullptr);
    ReleaseMainInterface();
}

// Only the object that took the flag gives it back: a refused second object that is freed must
// not let a third one start beside the running one.
void ZelkFireWire::ReleaseMainInterface()
{
    if (!m_holdsMainInterface)
        return;
    m_holdsMainInterface = false;
    // The holder mark is cleared first, so a second call, from stop and then free, does nothing.
    sMainInterfaceSelected = 0;
}

void ZelkFireWire::stop(IOService* provider)
{
    PWB_STD_MSG(kPWBCatTrace, kFile, 0, 0, 0, 0);
    // Both timers are cancelled and disabled before the base class stops; they stay attached to
    // the work loop until free removes them.
    for (IOTimerEventSource* timer : {m_notificationTimer, m_restartTimer}) {
        if (timer) {
            timer->cancelTimeout();
            timer->disable();
        }
    }
    super::stop(provider);
    // A stopped object no longer serves as the interface: a driver object started after it (the
    // driver matched again in the same kernel) must be able to take the flag, even while this
    // one waits for its last references to go before free.
    ReleaseMainInterface();
}

void ZelkFireWire::free()
{
    PWB_STD_MSG(kPWBCatTrace, kFile, 0, 0, 0, 0);
    ZelkFireWire* self = this;
    gpZelkFireWire.compare_exchange_strong(self, nullptr);
    IOWorkLoop* workLoop = getWorkLoop();
    // Pointers to the members, so each one is set to null after its release and cannot be released
    // again.
    for (IOTimerEventSource** timer : {&m_notificationTimer, &m_restartTimer}) {
        if (*timer) {
            // Without a work loop the source is released without being removed.
            if (workLoop)
                workLoop->removeEventSource(*timer);
            (*timer)->release();
            *timer = nullptr;
        }
    }
    // The realtime table is emptied before the set is released, because the isochronous path
    // reaches clients only through that table.
    m_realtimeClients.clear();
    if (m_clients) {
        m_clients->release();
        m_clients = nullptr;
    }
    // Each shared pointer is freed only when set, so this works after a start that failed partway.
    FreeSharedMemory();
    // An object released after a successful start without ever being stopped.
    ReleaseMainInterface();
    // Closes the log connection opened in init.
    krel::PWB_CloseConnection();
    super::free();
}

void ZelkFireWire::detach(IOService* provider)
{
    PWB_STD_MSG(kPWBCatTrace, kFile, 0, 0, 0, 0);
    super::detach(provider);
}

// These overrides add a trace message and otherwise leave the behaviour to IOAudioDevice.
void ZelkFireWire::audioEngineStarting()
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, 0, 0, 0, 0);
    super::audioEngineStarting();
}

void ZelkFireWire::audioEngineStopped()
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, 0, 0, 0, 0);
    super::audioEngineStopped();
}

void ZelkFireWire::deactivateAllAudioEngines()
{
    PWB_STD_MSG(kPWBCatTrace | kPWBCatEngine, kFile, 0, 0, 0, 0);
    super::deactivateAllAudioEngines();
}

IOReturn ZelkFireWire::activateAudioEngine(IOAudioEngine* engine, bool setDefault)
{
    IOReturn result = super::activateAudioEngine(engine, setDefault);
    if (result != kIOReturnSuccess)
        PWB_STD_MSG(kPWBCatError | kPWBCatEngine, kFile, result, 0, 0, 0);
    return result;
}

// Each message is forwarded to this object's clients with its type only; the provider and argument
// are not passed on, and the result is always success.
IOReturn ZelkFireWire::message(UInt32 type, IOService* provider, void* argument)
{
    PWB_STD_MSG(kPWBCatTrace, kFile, type, reinterpret_cast<intptr_t>(provider),
                reinterpret_cast<intptr_t>(argument), 0);
    messageClients(type, nullptr, 0);
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// Device table (work loop)

bool ZelkFireWire::FindFreeSlot(uint32_t* slot) const
{
    // Returns the lowest-numbered slot whose unit is null; *slot is written only on success.
    for (uint32_t i = 0; i < krel::sorn::kKREL_SORN_DEVICES; ++i) {
        if (!m_devices[i].unit) {
            *slot = i;
            return true;
        }
    }
    return false;
}

bool ZelkFireWire::StartDev(ZelkFireWireAudio* unit, uint32_t* slot)
{
    *slot = kNoSlot;
    // On failure *slot keeps kNoSlot.
    uint32_t free = kNoSlot;
    // The free slot is looked for before streaming is touched: a unit that finds the table full
    // is refused while the devices already present keep streaming.
    if (!FindFreeSlot(&free)) {
        PWB_STD_MSG(kPWBCatWarning, kFile, krel::sorn::kKREL_SORN_DEVICES, 0, 0, 0);
        return false;
    }
    if (m_deviceCount > 0)
        StopStreaming(true);

    retain(); // one per occupied slot, given back by RemoveDev

    SORN_DEVICE_STRUCT& record = m_devices[free];
    // The record is reset before it is filled, so nothing carries over from a former occupant,
    // such as the Removed state RemoveDev leaves.
    record = SORN_DEVICE_STRUCT{};
    record.unit = unit;
    record.driver = this;
    record.state = krel::sorn::kDeviceStateNormal;
    record.generation = kSornGenerationUnknown;
    // This GUID keys the nickname table and the disabled-devices table.
    record.guid = unit->GetFireWireUnit()->getUniqueID();
    record.host_controller_guid = unit->HostControllerGUID();
    m_removed[free] = false;
    // Taken before the increment: true only when the table was empty.
    const bool first = m_deviceCount == 0;
    ++m_deviceCount;

    // Every arrival makes the current set-up stale, the first one included: the word stays 0
    // until a restart has taken the device in.
    m_interfaceReady->store(0);
    // The first device becomes the master slot, names the audio device, creates the engine and
    // arms the restart timer. Later arrivals drop the current engine instead.
    if (first) {
        m_masterSlot = free;
        CopyText(m_audioDeviceName, sizeof(m_audioDeviceName), unit->ProductName());
        setDeviceName(unit->ProductName());
        setDeviceShortName(unit->ShortName());
        setManufacturerName(unit->Manufacturer());
        createAudioEngine();
        NoteChange();
        m_restartTimer->setTimeoutUS(m_timerPeriodUS);
    } else {
        NoteChange();
        DropAudioEngine();
    }
    // Counts every accepted arrival; only initHardware resets it.
    ++m_arrivals;
    *slot = free;
    PWB_STD_MSG(kPWBCatTrace, kFile, free, static_cast<int64_t>(record.guid), m_deviceCount, 0);
    return true;
}

bool ZelkFireWire::RemoveDev(uint32_t slot)
{
    // An out-of-range or already empty slot returns false, so a repeated removal neither changes
    // the count nor releases twice.
    if (slot >= krel::sorn::kKREL_SORN_DEVICES || !m_devices[slot].unit)
        return false;
    SORN_DEVICE_STRUCT& record = m_devices[slot];
    PWB_STD_MSG(kPWBCatTrace, kFile, slot, static_cast<int64_t>(record.guid), 0, 0);

    m_removed[slot] = true;
    RelinquishOwnership(&record); // the unit has gone: nothing is written to the device
    StopStreaming(false);

    // The unit becomes null, so the slot reads as free, but its state is left as Removed.
    record = SORN_DEVICE_STRUCT{};
    record.state = krel::sorn::kDeviceStateRemoved;
    --m_deviceCount;
    m_interfaceReady->store(0);
    NotifyClientsOfEvent(krel::sorn::kBusNotificationDeviceRemoval);

    // With devices left (e.g. two present and one removed, leaving 1), the word stays 0 until a
    // restart. After the last device, both timers are cancelled and the word becomes 1 at once.
    if (m_deviceCount > 0) {
        NoteChange();
        DropAudioEngine();
    } else {
        m_restartTimer->cancelTimeout();
        m_notificationTimer->cancelTimeout();
        DropAudioEngine();
        m_interfaceReady->store(1);
        NotifyClientsOfEvent(krel::sorn::kBusNotificationInterfaceReady);
    }
    // Gives back the reference StartDev took for this slot.
    release();
    return true;
}

// Static adapters with the four-pointer argument shape. The target is checked with OSDynamicCast,
// and null arguments are refused before the member function is called.
IOReturn ZelkFireWire::StartDevAction(OSObject* target, void* unit, void* slot, void*, void*)
{
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, target);
    if (!self || !unit || !slot)
        return kIOReturnError;
    return self->StartDev(static_cast<ZelkFireWireAudio*>(unit), static_cast<uint32_t*>(slot)) ? kIOReturnSuccess
                                                                                                : kIOReturnError;
}

IOReturn ZelkFireWire::RemoveDevAction(OSObject* target, void* slot, void*, void*, void*)
{
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, target);
    if (!self)
        return kIOReturnError;
    // The slot travels as an integer inside the pointer argument, e.g. slot 3 arrives as (void*)3.
    uint32_t index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot));
    // Repeats RemoveDev's checks in order to return separate codes for a bad index and an empty
    // slot.
    if (index >= krel::sorn::kKREL_SORN_DEVICES)
        return kIOReturnBadArgument;
    if (!self->m_devices[index].unit)
        return kIOReturnNoDevice;
    self->RemoveDev(index);
    return kIOReturnSuccess;
}

void ZelkFireWire::DropAudioEngine()
{
    if (!m_engine)
        return;
    m_engine->completeConfigurationChange();
    // An engine marked as paused by a stop is resumed before deactivation; the mark is cleared
    // either way.
    if (m_enginePausedByStop)
        m_engine->resumeAudioEngine();
    m_enginePausedByStop = false;
    deactivateAllAudioEngines(); // releases the engine
    // Only the pointer is cleared here.
    m_engine = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Client set (work loop)

bool ZelkFireWire::AddUserClient(OSObject* client)
{
    if (!m_clients || !client || !m_clients->setObject(client)) {
        PWB_STD_MSG(kPWBCatError, kFile, reinterpret_cast<intptr_t>(client), 0, 0, 0);
        return false;
    }
    // The isochronous path reaches connections only through this table (never the set, which
    // the work loop changes under it).
    if (auto* events = dynamic_cast<ZelkFireWireClientEvents*>(client); events && !m_realtimeClients.add(client, events))
        PWB_STD_MSG(kPWBCatWarning, kFile, reinterpret_cast<intptr_t>(client), 1, 0, 0);
    return true;
}

void ZelkFireWire::RemoveUserClient(OSObject* client)
{
    if (!client)
        return;
    // Leaves the realtime table before the set.
    m_realtimeClients.remove(client);
    if (m_clients)
        m_clients->removeObject(client);
}

void ZelkFireWire::NotifyMIDIDataReceived()
{
    // Reaches connections only through the realtime table.
    m_realtimeClients.notify_midi_received();
}

IOReturn ZelkFireWire::AddUserClientAction(OSObject* target, void* client, void*, void*, void*)
{
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, target);
    if (!self || !self->AddUserClient(static_cast<OSObject*>(client)))
        return kIOReturnError;
    return kIOReturnSuccess;
}

IOReturn ZelkFireWire::RemoveUserClientAction(OSObject* target, void* client, void*, void*, void*)
{
    ZelkFireWire* self = OSDynamicCast(ZelkFireWire, target);
    if (!self)
        return kIOReturnError;
    self->RemoveUserClient(static_cast<OSObject*>(client));
    return kIOReturnSuccess;
}

// ---------------------------------------------------------------------------------------------
// Tables

uint32_t ZelkFireWire::GetDeviceInfo(uint32_t* count, krel::sorn::DEVICE_INFO (&devices)[krel::sorn::kKREL_SORN_DEVICES]) const
{
    // Occupied slots are packed in slot order, e.g. units in slots 0 and 2 give entries 0 and 1
    // with idx 0 and 2. Entries from n onwards are not written.
    uint32_t n = 0;
    for (uint32_t slot = 0; slot < krel::sorn::kKREL_SORN_DEVICES; ++slot) {
        const SORN_DEVICE_STRUCT& record = m_devices[slot];
        if (!record.unit)
            continue;
        krel::sorn::DEVICE_INFO& info = devices[n++];
        info.guid64 = record.guid;
        std::memcpy(info.nickname, record.global.nickname, sizeof(info.nickname));
        info.state = record.state;
        info.idx = slot;
    }
    *count = n;
    return n;
}

void ZelkFireWire::AddToNicknameTable(uint64_t guid, const char* name)
{
    // A null or empty name is not stored, so the table keeps any earlier name for that GUID.
    if (!name || !name[0])
        return;
    krel::sorn::ioctl::NICKNAME_ENTRY* found = nullptr;
    // A matching GUID wins even after a free entry has been seen; otherwise the earliest free
    // entry is used. With entries [A, 0, B, 0], B reuses entry 2, while a new C takes entry 1.
    for (auto& entry : m_nicknames) {
        if (entry.guid == guid) {
            found = &entry;
            break;
        }
        if (!found && entry.guid == 0)
            found = &entry;
    }
    // Table full and the GUID not present: logged, and the name is dropped.
    if (!found) {
        PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(guid), 0, 0, 0);
        return;
    }
    found->guid = guid;
    CopyText(found->nickname, sizeof(found->nickname), name);
}

bool ZelkFireWire::FindNickname(uint64_t guid, char* buffer, uint32_t length) const
{
    if (!buffer || length == 0)
        return false;
    // Returns the first entry with this GUID, cut to fit the caller's length.
    for (const auto& entry : m_nicknames) {
        if (entry.guid == guid) {
            CopyText(buffer, length, entry.nickname);
            return true;
        }
    }
    return false;
}

bool ZelkFireWire::IsDeviceInDisableTable(const SORN_DEVICE_STRUCT* record) const
{
    for (uint64_t guid : m_disabledDevices)
        if (guid == record->guid)
            return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Settings daemon: connect to its socket and close, without data. Failures are only logged.

void ZelkFireWire::TriggerLaunchDaemon()
{
    socket_t so = nullptr;
    errno_t error = sock_socket(PF_LOCAL, SOCK_STREAM, 0, nullptr, nullptr, &so);
    if (error != 0 || !so) {
        PWB_STD_MSG(kPWBCatError, kFile, error, 0, 0, 0);
        return;
    }
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    SornSettingsDaemonSocketPath(address.sun_path, sizeof(address.sun_path));
    // sun_len counts the length and family bytes plus the path without its terminator, e.g. a
    // 20-character path gives 22.
    address.sun_len = static_cast<unsigned char>(strnlen(address.sun_path, sizeof(address.sun_path)) + 2);
    address.sun_family = AF_LOCAL;
    error = sock_connect(so, reinterpret_cast<const struct sockaddr*>(&address), 0);
    if (error == kKernErrConnectionRefused)
        PWB_STD_MSG(kPWBCatError, kFile, error, 0, 0, 0);      // refused: the daemon is not listening
    else if (error == kKernErrNoEntry)
        PWB_STD_MSG(kPWBCatError, kFile, error, 0, 0, 0);      // no socket: the daemon is not installed
    else if (error != 0)
        PWB_STD_MSG(kPWBCatError, kFile, error, 0, 0, 0);
    // The socket is closed after every connect result; connecting alone is the signal, and no data
    // is sent.
    sock_close(so);
}
