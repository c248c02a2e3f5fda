#pragma once
// ZelkFireWire: the kernel driver's single audio device. One object stands for every supported
// mixer on the bus: it owns the five device slots, the bus settings, the host-side nickname and
// disabled-devices tables, the client set, the restart and notification timers, and it runs the
// debounced streaming restart.
//
// Context: everything runs on the object's work loop (unit arrivals and removals through
// runAction, the timers, the user clients' selectors), except initHardware/stop/free (IOKit's
// start and termination paths) and NotificationWriteCallback (FireWire context), which touches
// only the atomics, the notification ring and the interface-ready word.

#include <IOKit/IOTimerEventSource.h>
#include <IOKit/IOWorkLoop.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngine.h>
#include <IOKit/firewire/IOFWAddressSpace.h>
#include <libkern/c++/OSSet.h>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <initializer_list>

#include "SornDeviceStruct.h"
#include "SornDriverInterface.h"
#include "SornMIDIBuffer.h"
#include "SornRealtimeClients.h"
#include "SornStreams.h"

class ZelkFireWireAudio;
struct SornEntryLayout;

// What the driver object needs of a connection in its client set. The user client implements it;
// the driver reaches it with a dynamic cast of the set's members. Called on the work loop, except
// SendMIDIDataReceivedNotification (below).
class ZelkFireWireClientEvents {
public:
    virtual void SendEventNotification(krel::sorn::BUS_NOTIFICATION event) = 0;
    // ORs a device's notification bits into the connection's word for that slot, atomically.
    virtual void AddNotificationBits(uint32_t slot, uint32_t bits) = 0;
    // New MIDI input is in the block. Called from the isochronous receive path (any context):
    // must only read the connection's own flags and send, never block. Default: nothing.
    virtual void SendMIDIDataReceivedNotification() {}

protected:
    ~ZelkFireWireClientEvents() = default;
};

// The driver's globals. gpZelkFireWire is set by initHardware and cleared by free; the unit
// drivers and the FireWire write handler find the driver through it.
extern std::atomic<ZelkFireWire*> gpZelkFireWire;
// The single-instance flag: taken by initHardware, given back by the stop (or free) of the
// object that took it.
extern std::atomic<uint32_t> sMainInterfaceSelected;
extern std::atomic<int32_t> gSAZelkFireWire;               // streams active
extern std::atomic<int32_t> gCACZelkFireWire;              // isochronous callbacks in flight
extern std::atomic<int32_t> gDTTHZelkFireWire;             // bus reset: callbacks stay idle
extern std::atomic<int32_t> gNATWFZelkFireWire;            // clock-accepted notifications awaited
extern std::atomic<int32_t> gMLNRZelkFireWire;             // lock notifications from the master

// The kernel-log version banner written by initHardware.
extern const char* const kZelkFireWireBanner;

class ZelkFireWire : public IOAudioDevice {
    OSDeclareDefaultStructors(ZelkFireWire);
    // The engine reads the master's latencies and the engine flags, and turns a Core Audio rate
    // change into a requested rate and a restart (all on the work loop, the engine's gate).
    friend class ZelkFireWireAudioEngine;

public:
    static constexpr uint32_t kNoSlot = krel::sorn::kKREL_SORN_DEVICES;
    static constexpr uint32_t kTimerPeriodUS = 200000;
    static constexpr uint32_t kNotificationRingEntries = 1024;
    static constexpr uint32_t kNotificationsPerRun = 101;
    static constexpr uint32_t kMaxClientsServed = 22;

    // ^IOService / IOAudioDevice
    bool init(OSDictionary* properties) override;
    void free() override;
    void stop(IOService* provider) override;
    void detach(IOService* provider) override;
    IOReturn message(UInt32 type, IOService* provider, void* argument) override;
    bool initHardware(IOService* provider) override;
    IOReturn activateAudioEngine(IOAudioEngine* engine, bool setDefault) override;
    void deactivateAllAudioEngines() override;
    void audioEngineStarting() override;
    void audioEngineStopped() override;

    virtual bool createAudioEngine();

    // Device table (work loop).
    bool StartDev(ZelkFireWireAudio* unit, uint32_t* slot);
    bool RemoveDev(uint32_t slot);
    static IOReturn StartDevAction(OSObject* target, void* unit, void* slot, void*, void*);
    static IOReturn RemoveDevAction(OSObject* target, void* slot, void*, void*, void*);

    // Client set (work loop). A client must implement ZelkFireWireClientEvents to get events.
    bool AddUserClient(OSObject* client);
    void RemoveUserClient(OSObject* client);
    static IOReturn AddUserClientAction(OSObject* target, void* client, void*, void*, void*);
    static IOReturn RemoveUserClientAction(OSObject* target, void* client, void*, void*, void*);

    uint32_t GetDeviceInfo(uint32_t* count, krel::sorn::DEVICE_INFO (&devices)[krel::sorn::kKREL_SORN_DEVICES]) const;
    void AddToNicknameTable(uint64_t guid, const char* name);
    bool FindNickname(uint64_t guid, char* buffer, uint32_t length) const;
    bool IsDeviceInDisableTable(const SORN_DEVICE_STRUCT* record) const;
    void TriggerLaunchDaemon();

    // Device population and ownership (work loop).
    bool PopulateGlobalDeviceStruct(SORN_DEVICE_STRUCT* record);
    bool PopulateDeviceStruct(SORN_DEVICE_STRUCT* record);
    bool PopulateTxStruct(SORN_DEVICE_STRUCT* record, uint32_t n);
    bool PopulateRxStruct(SORN_DEVICE_STRUCT* record, uint32_t n);
    bool GetOwnership(SORN_DEVICE_STRUCT* record);
    void RelinquishOwnership(SORN_DEVICE_STRUCT* record);

    // Handlers of a device's notification address (FireWire context).
    static UInt32 NotificationReadCallback(void* refcon, UInt16 nodeID, IOFWSpeed& speed, FWAddress addr, UInt32 len,
                                           IOMemoryDescriptor** buf, IOByteCount* offset, IOFWRequestRefCon reqrefcon);
    static UInt32 NotificationWriteCallback(void* refcon, UInt16 nodeID, IOFWSpeed& speed, FWAddress addr, UInt32 len,
                                            const void* buf, IOFWRequestRefCon lockWrapper);

    // Bus configuration operations behind the user client's selectors (work loop). Records are
    // the caller's; an operation writes only what it reports.
    IOReturn GetVendorVersionStr(krel::sorn::ioctl::VENDOR_VERSION_STR* text) const;
    IOReturn GetConfigInfo(krel::sorn::ioctl::BUS_CONFIG* config) const;
    IOReturn SetNewSamplingRate(uint32_t clock);
    IOReturn SetNewClockSyncSource(uint32_t sync);
    IOReturn SetNewMaster(uint64_t guid);
    IOReturn GetOpMode(uint32_t* mode) const;
    IOReturn SetOpMode(uint32_t mode);
    IOReturn GetNicknameTable(krel::sorn::ioctl::NICKNAME_TABLE* table) const;
    IOReturn GetDisabledDevicesTable(krel::sorn::ioctl::DISABLED_DEVICES_TABLE* table) const;
    IOReturn GetAudioErrorCount(krel::sorn::ioctl::BUS_ERROR* errors) const;
    IOReturn ClearAudioErrorCount();
    IOReturn GetBusControllerIdForDevice(uint32_t slot, uint64_t* guid) const;
    IOReturn AddToReportedLatency(uint32_t inputExtra, uint32_t outputExtra);
    IOReturn GetCurrentClockParam(uint32_t slot, krel::sorn::ioctl::DEVICE_CLOCK* clock);
    IOReturn SetNickName(const krel::sorn::ioctl::DEVICE_NICKNAME* request, krel::sorn::ioctl::DEVICE_NICKNAME* reply);
    IOReturn SetDeviceState(const krel::sorn::ioctl::DEVICE_SET_STATE* request);
    IOReturn GetMIDIInfo(krel::sorn::ioctl::DEVICE_MIDI_INFO* info) const;
    IOReturn GetAndClearDriverSettingsFlag(uint32_t* flag);
    IOReturn RestoreDriverSettings(const krel::sorn::ioctl::DRIVER_RESTORE_SETTINGS* settings);

    // MIDI: the driver-wide flag that some connection wants MIDI-received events (set and
    // cleared by the user clients on the work loop; read by the isochronous path), and the
    // notification of every such connection, callable from any context.
    void SetMIDIEnabled(bool enabled) { m_midiEnabled = enabled; }
    bool MIDIEnabled() const { return m_midiEnabled.load(); }
    // A connection's MIDI-received event set (true) or cleared (false), only on a change of
    // that connection's own state: the flag stays set while any connection wants the events,
    // so one client closing does not stop the input of another.
    void MIDIConnectionChanged(bool enabled)
    {
        std::lock_guard<std::mutex> guard(m_midiConnectionsLock);
        if (enabled)
            ++m_midiConnections;
        else if (m_midiConnections > 0)
            --m_midiConnections;
        m_midiEnabled = m_midiConnections > 0;
    }
    void NotifyMIDIDataReceived();

    // Memory lent to the user clients, allocated in initHardware, alive until free.
    krel::sorn::MIDI_BUFFER_BLOCK* MIDIBufferBlock() const { return m_midiBuffers; }

    // Notifications and restart scheduling (work loop).
    static void NotificationTimerFired(OSObject* owner, IOTimerEventSource* timer);
    static void TimerFired(OSObject* owner, IOTimerEventSource* timer);
    void WriteNotificationReceived(SORN_DEVICE_STRUCT* record, uint32_t slot, uint32_t length, const void* data);
    void NotifyClientsOfEvent(krel::sorn::BUS_NOTIFICATION event);
    void RequestStreamingRestart(bool wakeDaemon);
    void BusResetOccured();
    static IOReturn BusResetAction(OSObject* owner, void*, void*, void*, void*);

    // Streaming restart and the stream hooks it calls (work loop).
    bool RestartStreaming();
    void StopStreaming(bool writeRegisters);
    bool AllocateStreams();
    bool StartStreams();
    void UpdateIsochBufferParams();
    void RealignOutputPhase();
    void AgeReceiveStreams();

    // Streams (SornInterfaceStreams*.cpp). Work loop, except the two group callbacks, which run
    // in the isochronous context (refcon: the group's ISOCH_GROUP_INFO).
    void ReportChannelAndSpeedToHardware(_SORN_STREAM_STRUCT* stream, IOFWSpeed speed, UInt32 channel);
    // Releasing a channel may write to the device of `slot`: stream-register flag set, not removed.
    bool StreamRegistersWritable(uint32_t slot) const;
    IOReturn PrepareSendDCLs(_SORN_STREAM_STRUCT* stream);
    IOReturn PrepareRecvDCLs(_SORN_STREAM_STRUCT* stream);
    void CleanupDCLs(_SORN_STREAM_STRUCT* stream);
    static void RecvGroupCallback(void* refcon);
    static void SendGroupCallback(void* refcon);
    SornStreams& Streams() { return m_streams; }
    const SornStreams& Streams() const { return m_streams; }

    // Read access for the configuration operations, the user client and tests (work loop).
    const SORN_DEVICE_STRUCT& DeviceRecord(uint32_t slot) const { return m_devices[slot]; }
    uint32_t DeviceCount() const { return m_deviceCount; }
    const uint32_t (&DeviceOrder() const)[krel::sorn::kKREL_SORN_DEVICES] { return m_deviceOrder; }
    uint32_t InterfaceReady() const { return m_interfaceReady->load(); }
    volatile uint32_t* InterfaceReadyWord() const { return reinterpret_cast<volatile uint32_t*>(m_interfaceReady); }
    uint32_t RequestedClock() const { return m_requestedClock; }
    uint32_t RequestedSync() const { return m_requestedSync; }
    uint64_t RequestedMasterGuid() const { return m_requestedMasterGuid; }
    uint32_t InputExtraLatency() const { return m_inputExtraLatency; }
    uint32_t OutputExtraLatency() const { return m_outputExtraLatency; }
    uint32_t MasterSlot() const { return m_masterSlot; }
    uint64_t CurrentMasterGuid() const { return m_currentMasterGuid; }
    uint32_t CurrentSync() const { return m_currentSync; }
    uint32_t CurrentClock() const { return m_currentClock; }
    uint32_t CurrentSampleRate() const { return m_currentSampleRate; }
    uint32_t SyncCapabilities() const { return m_syncCapabilities; }
    uint32_t ClockCapabilities() const { return m_clockCapabilities; }
    const char* ClockSourceName(uint32_t sync) const { return m_clockSourceNames[sync]; }
    uint16_t HostNodeID() const { return m_hostNodeID; }
    const char* AudioDeviceName() const { return m_audioDeviceName; }
    IOAudioEngine* AudioEngine() const { return m_engine; }
    // A counted change not yet taken up, or a restart counted down.
    bool RestartPending() const { return m_changeCounter.load() != m_lastSeenChangeCount || m_restartCountdown.load() != 0; }

private:
    struct NotificationEntry {
        SORN_DEVICE_STRUCT* record;
        uint32_t quadlet; // as received, big-endian
    };

    bool FindFreeSlot(uint32_t* slot) const;
    void DropAudioEngine();
    bool ReadGlobalImage(SORN_DEVICE_STRUCT* record);
    bool RegisterRange(const SORN_DEVICE_STRUCT* record, uint32_t sectionOffsetIndex, uint32_t byteOffset,
                       uint32_t length, uint32_t* addressLo) const;
    void SynthesiseCapabilities(SORN_DEVICE_STRUCT* record);
    bool PopulateStreamEntry(SORN_DEVICE_STRUCT* record, uint32_t n, const SornEntryLayout& layout,
                             uint32_t (&fields)[4], uint32_t audioField, SornChannelNames& names);
    void NoteChange() { m_changeCounter.fetch_add(1); }
    // A configuration change: the interface-ready word drops, the events go out in order, and
    // one debounced restart is requested.
    void RequestChange(std::initializer_list<krel::sorn::BUS_NOTIFICATION> events, bool wakeDaemon);
    bool AllocateSharedMemory();
    void FreeSharedMemory();
    // Streaming state the configuration operations report (streaming fills these in).
    bool TransmitStreamReceivedInLock(uint32_t slot, uint32_t txStream) const;
    void UpdateEngineReportedLatency();
    void ResetStreamRecords();
    bool BuildStream(_SORN_STREAM_STRUCT* stream, SORN_DEVICE_STRUCT& record, uint32_t slot, uint32_t direction,
                     uint32_t entry, uint32_t index, IOFWSpeed speed, uint32_t* firstPort);
    void TeardownStream(_SORN_STREAM_STRUCT* stream);
    IOReturn PrepareDCLBuffer(_SORN_STREAM_STRUCT* stream, uint32_t slotBytes, uint32_t extraBytes);
    void RunGroupCallback(ISOCH_GROUP_INFO* group, bool sending);
    // The engine's CreateStreams after a restart, RemoveStreams from StopStreaming (when one exists).
    void CreateEngineStreams();
    void RemoveEngineStreams();
    void ResetStartFlag();
    // Gives the single-instance flag back if this object took it; any other object leaves it.
    void ReleaseMainInterface();

    // 1. device table, removed flags, stream-register flag, count and order
    SORN_DEVICE_STRUCT m_devices[krel::sorn::kKREL_SORN_DEVICES];
    bool m_removed[krel::sorn::kKREL_SORN_DEVICES];
    bool m_writeStreamRegisters;
    // This object took sMainInterfaceSelected in initHardware and has not given it back yet.
    bool m_holdsMainInterface = false;
    uint32_t m_deviceCount;
    uint32_t m_deviceOrder[krel::sorn::kKREL_SORN_DEVICES];
    // The MIDI buffer block, and the interface-ready word (1 once the last restart completed, 0
    // while a change is pending): each in its own IOMallocPageable memory, so that user clients
    // can map them (read-only for the word).
    krel::sorn::MIDI_BUFFER_BLOCK* m_midiBuffers = nullptr;
    std::atomic<uint32_t>* m_interfaceReady = nullptr;
    uint32_t m_syncCapabilities;
    uint32_t m_clockCapabilities;
    SornClockSourceNames m_clockSourceNames;
    krel::sorn::ioctl::NICKNAME_ENTRY m_nicknames[krel::sorn::ioctl::kNicknameTableEntries];
    uint64_t m_disabledDevices[krel::sorn::ioctl::kDisabledDevicesTableEntries];
    IOTimerEventSource* m_notificationTimer;
    uint32_t m_masterSlot;
    uint32_t m_currentSync;
    uint32_t m_currentClock;
    uint32_t m_currentSampleRate;
    uint32_t m_opMode;
    uint32_t m_inputExtraLatency;
    uint32_t m_outputExtraLatency;
    uint32_t m_masterInputLatency;
    uint32_t m_masterOutputLatency;
    uint64_t m_currentMasterGuid;
    uint64_t m_masterHostControllerGuid;
    uint32_t m_requestedSync;
    uint32_t m_requestedClock;
    uint32_t m_requestedSampleRate;
    uint64_t m_requestedMasterGuid;
    uint32_t m_sendStreamCount;
    uint32_t m_receiveStreamCount;
    bool m_engineRunning;
    bool m_enginePausedByStop;
    std::atomic<bool> m_midiEnabled;
    std::mutex m_midiConnectionsLock;
    uint32_t m_midiConnections = 0; // connections with the MIDI-received event set
    IOTimerEventSource* m_restartTimer;
    uint16_t m_hostNodeID;
    OSSet* m_clients = nullptr;
    // The connections of the client set, as the isochronous path may walk them.
    SornRealtimeClients m_realtimeClients;
    // The isochronous streams and the state their callbacks share (see SornStreams.h).
    SornStreams m_streams;
    uint32_t m_arrivals;
    IOAudioEngine* m_engine;
    uint32_t m_errorCounters[4];
    char m_audioDeviceName[64];
    uint32_t m_timerPeriodUS;
    std::atomic<uint32_t> m_changeCounter;
    uint32_t m_lastSeenChangeCount;
    std::atomic<int32_t> m_restartCountdown; // read by the write handler
    std::atomic<bool> m_restartRunning;
    std::atomic<uint32_t> m_settingsFlag;
    std::atomic<bool> m_daemonWake;

    // The notification ring: one producer (the FireWire write handler), one consumer (the
    // notification timer on the work loop); the entry is written before the head moves.
    NotificationEntry m_writeNotifications[kNotificationRingEntries];
    std::atomic<int32_t> m_writeNotificationHead;
    std::atomic<int32_t> m_writeNotificationTail;
};
