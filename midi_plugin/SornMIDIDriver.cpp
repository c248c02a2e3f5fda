// SornMIDIDriver: construction, Start and Stop, and the kernel connection.

#include "SornMIDIDriver.h"

#include "RunLoopCall.h"
#include "SornMIDIClock.h"
#include "SornMIDIDeviceManager.h"
#include "SornMIDILog.h"

#include <CoreMIDI/MIDIDriver.h>

#include <cstdio>

using namespace krel::sorn;

namespace {

constexpr uint32_t kDriverVersionWord = 0x84103920;
constexpr int kMIDIInfoAttempts = 25;
constexpr uint32_t kMIDIInfoRetryMicroseconds = 50'000;
// How long Stop waits for the I/O run loop to take the notification down. The server runs that
// loop for as long as drivers run; the limit only keeps a stalled server from hanging Stop.
constexpr std::chrono::milliseconds kIOLoopLimit { 5000 };

constexpr uint64_t kBadGUID = ~uint64_t(0);

} // namespace

CFUUIDRef SornMIDIDriver::FactoryID()
{
    // Made once and never released: the UUID is unique per value and lives for the process.
    static CFUUIDRef factory = CFUUIDCreateFromString(kCFAllocatorDefault, CFSTR("c6b39a1E-cb12-1bb4-9913-9e0d7c604d0e"));
    return factory;
}

SornMIDIDriver::SornMIDIDriver()
    : MIDIDriver(FactoryID())
{
    std::fputs("Zelk FireWire MIDI Driver - 4.1.0.14624 - x86_64 - " __DATE__ " " __TIME__, stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    krel::PWB_OpenConnection();
    SORN_MIDI_STD(kPWBCatTrace, kSornMIDIDriverFile, kDriverVersionWord, 0, 0, 0);
    SORN_MIDI_STD(kPWBCatDetail, kSornMIDIDriverFile, kMIDIBufferBlockBytes, kMIDIPortStride, 0, 0);
}

SornMIDIDriver::~SornMIDIDriver()
{
    SORN_MIDI_STD(kPWBCatTrace, kSornMIDIDriverFile, 0, 0, 0, 0);
    // Released while still connected: the kernel would otherwise go on calling back into this
    // object, and the watcher on reading it.
    TearDown();
    krel::PWB_CloseConnection();
}

OSStatus SornMIDIDriver::Start(MIDIDeviceListRef devices)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, InterfaceVersion(), 0, 0, 0);
    // A server speaking the version-2 interface hands over the devices it kept from earlier
    // runs; they stay offline until their mixer is found again.
    if (InterfaceVersion() >= 2) {
        ItemCount count = MIDIDeviceListGetNumberOfDevices(devices);
        for (ItemCount i = 0; i < count; ++i)
            MIDIObjectSetIntegerProperty(MIDIDeviceListGetDevice(devices, i), kMIDIPropertyOffline, 1);
    }
    RemoveOldMIDIDevices(devices);

    // A second Start without Stop begins again rather than leak the first connection.
    if (m_connection)
        TearDown();
    if (!ConnectToDriver()) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        std::fputs("Zelk FireWire MIDI Driver: Could not connect to the driver.\n", stderr);
        return 0;
    }
    if (!IsVersionCompatible()) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        std::fputs("Zelk FireWire MIDI Driver: Incompatible driver version.\n", stderr);
        return 0;
    }
    if (!m_block && !MapMIDIBlock())
        return 0;
    ioctl::DEVICE_MIDI_INFO info;
    if (!GetMIDIInfo(&info)) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        std::fputs("Zelk FireWire MIDI Driver: Unable to retrieve MIDI info from the driver.\n", stderr);
        return 0;
    }
    {
        std::scoped_lock lock(m_outputLock, m_inputLock);
        m_midiInfo = info;
    }
    if (!SetMIDIDataReceivedNotification()) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        std::fputs("Zelk FireWire MIDI Driver: Unable to set MIDI data received notification.\n", stderr);
        return 0;
    }
    m_deviceManager = std::make_unique<SornMIDIDeviceManager>(this);
    m_deviceManager->ScanServices();
    return 0;
}

OSStatus SornMIDIDriver::Stop()
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, 0, 0, 0, 0);
    TearDown();
    return 0;
}

void SornMIDIDriver::TearDown()
{
    // The watcher first: no pass may rebuild the caches while they are being emptied.
    m_deviceManager.reset();
    Disconnect();
    m_connectionLost = false;
    std::scoped_lock lock(m_outputLock, m_inputLock);
    for (int d = 0; d < kMaxDevices; ++d) {
        for (int k = 0; k < kMaxPorts; ++k) {
            m_parserCache[d][k].reset();
            m_sourceCache[d][k] = 0;
            m_enabled[d][k] = false;
        }
        m_deviceCache[d] = 0;
        m_routes[d] = Route {};
    }
    m_midiInfo = {};
}

//==== The kernel connection

bool SornMIDIDriver::ConnectToDriver()
{
    mach_port_t master = 0;
    if (IOMasterPort(MACH_PORT_NULL, &master) != KERN_SUCCESS) {
        SORN_MIDI_STD(kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        return false;
    }
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(master, IOServiceMatching("ZelkFireWire"), &services) != KERN_SUCCESS)
        return false;
    while (io_service_t service = IOIteratorNext(services)) {
        kern_return_t opened = IOServiceOpen(service, mach_task_self(), 0, &m_connection);
        IOObjectRelease(service);
        if (opened == KERN_SUCCESS) {
            IOObjectRelease(services);
            return true;
        }
        m_connection = 0;
    }
    IOObjectRelease(services);
    return false;
}

bool SornMIDIDriver::MapMIDIBlock()
{
    mach_vm_address_t address = 0;
    mach_vm_size_t size = kMIDIBufferBlockBytes;
    if (IOConnectMapMemory64(m_connection, kMemoryTypeMIDIBuffers, mach_task_self(), &address, &size, kIOMapAnywhere)
        != kIOReturnSuccess)
        return false;
    if (size < kMIDIBufferBlockBytes) {
        // A block too small to hold every ring would send the paths out of bounds.
        IOConnectUnmapMemory64(m_connection, kMemoryTypeMIDIBuffers, mach_task_self(), address);
        return false;
    }
    std::scoped_lock lock(m_outputLock, m_inputLock);
    m_block = reinterpret_cast<MIDI_BUFFER_BLOCK*>(uintptr_t(address));
    return true;
}

bool SornMIDIDriver::Reconnect()
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, m_connection, 0, 0, 0);
    m_connectionLost = true;
    Disconnect();
    {
        // The rings of the old block are gone with it; a mixer is routed again once the new
        // host lists it.
        std::scoped_lock lock(m_outputLock, m_inputLock);
        for (Route& route : m_routes)
            route.online = false;
    }
    if (!ConnectToDriver())
        return false;
    if (!IsVersionCompatible() || !MapMIDIBlock() || !SetMIDIDataReceivedNotification()) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        Disconnect();
        return false;
    }
    m_connectionLost = false;
    return true;
}

bool SornMIDIDriver::IsVersionCompatible()
{
    if (!m_connection) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        return false;
    }
    uint64_t output[2] = {};
    uint32_t count = 2;
    kern_return_t result = IOConnectCallScalarMethod(m_connection, ioctl::kIoctlGetVersion, nullptr, 0, output, &count);
    return result == KERN_SUCCESS && count == 2 && output[1] == kIoctlAPIVersion;
}

bool SornMIDIDriver::GetMIDIInfo(ioctl::DEVICE_MIDI_INFO* info)
{
    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, 0, 0, 0, 0);
    *info = {};
    // The kernel host went away: nothing can be read until a host answers again.
    if (m_connectionLost && !Reconnect())
        return false;
    if (!m_connection) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        return false;
    }
    for (int attempt = 1; attempt <= kMIDIInfoAttempts; ++attempt) {
        size_t size = sizeof(*info);
        const kern_return_t called =
            IOConnectCallStructMethod(m_connection, ioctl::kIoctlGetMIDIInfo, nullptr, 0, info, &size);
        if (called == kIOReturnNoDevice || called == kIOReturnNotAttached) {
            *info = {};
            if (!Reconnect())
                return false;
            continue;
        }
        bool valid = called == KERN_SUCCESS && size == sizeof(*info);
        if (valid && info->count > uint32_t(kMaxDevices)) {
            SORN_MIDI_STD(kPWBCatError, kSornMIDIDriverFile, info->count, 0, 0, 0);
            valid = false;
        }
        for (uint32_t p = 0; valid && p < info->count; ++p) {
            const DEVICE_INFO& device = info->devices[p];
            if (device.guid64 == 0 || device.guid64 == kBadGUID) {
                SORN_MIDI_STD(kPWBCatError, kSornMIDIDriverFile, p, device.guid64, 0, 0);
                valid = false;
            } else if (device.idx >= kMIDIDeviceSlots) {
                // The slot picks the rings: one outside the block is never used.
                SORN_MIDI_STD(kPWBCatError, kSornMIDIDriverFile, p, device.idx, 0, 0);
                valid = false;
            }
        }
        if (valid) {
            if (krel::PWB_StdEnabled(kPWBCatMIDI | kPWBCatDetail)) {
                for (uint32_t p = 0; p < info->count; ++p) {
                    const DEVICE_INFO& device = info->devices[p];
                    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, p, device.idx,
                        info->midi_to_device[p], info->midi_from_device[p]);
                    SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, p, device.guid64,
                        (uint32_t(device.guid64) >> 22) & 0x3FF, 0);
                }
            }
            return true;
        }
        SornMIDISleepMicroseconds(kMIDIInfoRetryMicroseconds);
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatDetail, kSornMIDIDriverFile, attempt, 0, 0, 0);
    }
    *info = {};
    return false;
}

bool SornMIDIDriver::SetMIDIDataReceivedNotification()
{
    CFRunLoopRef ioLoop = MIDIGetDriverIORunLoop();
    if (m_notificationSource || m_notificationPort)
        ReleaseNotification();
    mach_port_t master = 0;
    if (IOMasterPort(MACH_PORT_NULL, &master) != KERN_SUCCESS) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        return false;
    }
    m_notificationPort = IONotificationPortCreate(master);
    if (!m_notificationPort || !ioLoop) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, 0, 0, 0, 0);
        if (m_notificationPort)
            IONotificationPortDestroy(m_notificationPort);
        m_notificationPort = nullptr;
        return false;
    }
    m_notificationSource = IONotificationPortGetRunLoopSource(m_notificationPort);
    CFRunLoopAddSource(ioLoop, m_notificationSource, kCFRunLoopDefaultMode);
    kern_return_t result =
        IOConnectSetNotificationPort(m_connection, 0, IONotificationPortGetMachPort(m_notificationPort), 0);
    if (result != KERN_SUCCESS) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, result, 0, 0, 0);
        ReleaseNotification();
        return false;
    }
    ioctl::MIDI_DATA_RECEIVED_EVENT event = {};
    event.callback = uint64_t(uintptr_t(&SornMIDIDriver::MIDIDataReceivedHandler));
    event.refcon = uint64_t(uintptr_t(this));
    event.pointer_bits = 64;
    result = IOConnectCallStructMethod(
        m_connection, ioctl::kIoctlSetMIDIDataReceivedEvent, &event, sizeof(event), nullptr, nullptr);
    if (result != KERN_SUCCESS) {
        SORN_MIDI_STD(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, result, 0, 0, 0);
        return false;
    }
    return true;
}

void SornMIDIDriver::ReleaseNotification()
{
    if (!m_notificationSource && !m_notificationPort)
        return;
    // Done on the I/O run loop, between its callouts: once it has run, no MIDIDataReceived is
    // running, and none will, since destroying the port drops what is still queued for it.
    auto release = [this] {
        CFRunLoopRef ioLoop = MIDIGetDriverIORunLoop();
        if (m_notificationSource && ioLoop)
            CFRunLoopRemoveSource(ioLoop, m_notificationSource, kCFRunLoopDefaultMode);
        m_notificationSource = nullptr;
        if (m_notificationPort)
            IONotificationPortDestroy(m_notificationPort);
        m_notificationPort = nullptr;
    };
    if (!RunOnRunLoop(MIDIGetDriverIORunLoop(), release, kIOLoopLimit)) {
        // No I/O loop runs, so no callout can be running either.
        release();
    }
}

bool SornMIDIDriver::Disconnect()
{
    if (!m_connection)
        return false;
    ioctl::MIDI_DATA_RECEIVED_EVENT off = {};
    IOConnectCallStructMethod(m_connection, ioctl::kIoctlSetMIDIDataReceivedEvent, &off, sizeof(off), nullptr, nullptr);
    ReleaseNotification();
    {
        // Send and EnableSource check the address under these locks, so none is writing.
        std::scoped_lock lock(m_outputLock, m_inputLock);
        if (m_block) {
            IOConnectUnmapMemory64(
                m_connection, kMemoryTypeMIDIBuffers, mach_task_self(), mach_vm_address_t(uintptr_t(m_block)));
            m_block = nullptr;
        }
    }
    IOServiceClose(m_connection);
    m_connection = 0;
    return true;
}
