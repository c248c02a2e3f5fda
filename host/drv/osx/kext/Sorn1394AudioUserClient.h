#pragma once
// ZelkFireWireUserClient: one control connection of a user process (the control panel's device
// access layer, the MIDI plug-in) to the driver object ZelkFireWire. It offers 25 numbered
// selectors with fixed records (SornDriverInterface.h), the six driver events and the
// MIDI-data-received event as asynchronous results to the client's notification port, per-slot
// device notification words, and two memory types (the MIDI buffer block, and the
// interface-ready word read-only).
//
// Threads:
//  * the bridge's threads: initWithTask, start, externalMethod, registerNotificationPort,
//    clientMemoryForType, clientClose / clientDied. Selector 0 is answered there; every other
//    selector runs its action on the driver's work loop, serialised with everything the driver
//    does there.
//  * the driver's work loop: SendEventNotification, AddNotificationBits (the words are atomic).
//  * the isochronous receive path: SendMIDIDataReceivedNotification, which only reads the
//    connection's MIDI reference under a short spin lock and sends.
//
// Ownership: the connection retains its task, its driver (from start to clientClose) and every
// notification port it was given (until clientClose or free), so a reference it built never
// names a freed port.

#include <IOKit/IOUserClient.h>
#include <libkern/c++/OSArray.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "SornDriverInterface.h"
#include "SornInterfaceDevice.h"

class ZelkFireWireUserClient : public IOUserClient, public ZelkFireWireClientEvents {
    OSDeclareDefaultStructors(ZelkFireWireUserClient);

public:
    static const IOExternalMethodDispatch sMethods[krel::sorn::ioctl::kIoctlSelectorCount];

    // ^IOService / IOUserClient
    using IOUserClient::initWithTask;
    using IOUserClient::registerNotificationPort;
    bool start(IOService* provider) override;
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                            void* reference = nullptr) override;
    IOReturn registerNotificationPort(mach_port_t port, UInt32 type, io_user_reference_t refCon) override;
    bool initWithTask(task_t owningTask, void* securityID, UInt32 type) override;
    IOReturn clientClose() override;
    IOReturn registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon) override;
    IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory) override;

    // ^ZelkFireWireClientEvents
    void SendEventNotification(krel::sorn::BUS_NOTIFICATION event) override;
    void SendMIDIDataReceivedNotification() override;
    void AddNotificationBits(uint32_t slot, uint32_t bits) override;

protected:
    void free() override;

private:
    // Selector 0, answered on the caller's thread.
    IOReturn GetVersion(IOExternalMethodArguments* args) const;

    // Per selector 1 to 24: the dispatch function of sMethods, the work-loop action it runs, and
    // the connection's operation the action calls.
#define ZELK_UC_SELECTOR(Name)                                                                   \
    static IOReturn Method##Name(OSObject* target, void* reference, IOExternalMethodArguments* args); \
    static IOReturn Action##Name(OSObject* target, void* args, void*, void*, void*);            \
    IOReturn Name(IOExternalMethodArguments* args)

    ZELK_UC_SELECTOR(GetVendorVersionStr);
    ZELK_UC_SELECTOR(RegisterClient);
    ZELK_UC_SELECTOR(GetConfigInfo);
    ZELK_UC_SELECTOR(SetClock);
    ZELK_UC_SELECTOR(SetSync);
    ZELK_UC_SELECTOR(SetMaster);
    ZELK_UC_SELECTOR(GetOpMode);
    ZELK_UC_SELECTOR(SetOpMode);
    ZELK_UC_SELECTOR(GetNicknameTable);
    ZELK_UC_SELECTOR(GetDisabledDevicesTable);
    ZELK_UC_SELECTOR(GetAudioErrorCount);
    ZELK_UC_SELECTOR(ClearAudioErrorCount);
    ZELK_UC_SELECTOR(GetBusControllerIdForDevice);
    ZELK_UC_SELECTOR(AddToReportedLatency);
    ZELK_UC_SELECTOR(GetCurrentClockParam);
    ZELK_UC_SELECTOR(SetNickName);
    ZELK_UC_SELECTOR(GetNotificationQuadlets);
    ZELK_UC_SELECTOR(SetDeviceState);
    ZELK_UC_SELECTOR(AsyncRead);
    ZELK_UC_SELECTOR(AsyncWrite);
    ZELK_UC_SELECTOR(GetMIDIInfo);
    ZELK_UC_SELECTOR(SetMIDIDataReceivedEvent);
    ZELK_UC_SELECTOR(GetAndClearDriverSettingsFlag);
    ZELK_UC_SELECTOR(RestoreDriverSettings);
#undef ZELK_UC_SELECTOR

    // The common dispatch: kIOReturnNotOpen without a driver, else `action` on its work loop.
    static IOReturn Dispatch(OSObject* target, IOExternalMethodArguments* args, IOWorkLoop::Action action);
    // The common action: zeroes the reply, then the operation.
    static IOReturn RunOperation(OSObject* target, void* args, IOReturn (ZelkFireWireUserClient::*operation)(IOExternalMethodArguments*));
    // The driver, retained for the caller, or null once the connection closed.
    ZelkFireWire* CopyProvider() const;
    mach_port_t Port() const;

    // Notification words, one per device slot: bits ORed in by the work loop, fetched and
    // cleared by selector 17.
    std::atomic<uint32_t> m_notificationWords[krel::sorn::kKREL_SORN_DEVICES] = {};

    mutable std::mutex m_lock; // guards the three below
    ZelkFireWire* m_provider = nullptr; // retained
    task_t m_task = nullptr;            // retained
    mach_port_t m_port = nullptr;       // retained, with every port given before it
    OSArray* m_ports = nullptr;
    std::atomic<bool> m_portSet{false};

    // Event references and wanted flags: written and read on the work loop only.
    OSAsyncReference64 m_eventReferences[krel::sorn::kBusNotificationCount] = {};
    bool m_wanted[krel::sorn::kBusNotificationCount] = {};

    // MIDI reference and flag: written on the work loop, read by the isochronous path, both
    // under the spin lock.
    mutable std::atomic_flag m_midiBusy = ATOMIC_FLAG_INIT;
    OSAsyncReference64 m_midiReference = {};
    bool m_midiEnabled = false;
    void LockMIDI() const;
    void UnlockMIDI() const;
};
