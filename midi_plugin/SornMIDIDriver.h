#pragma once

// The plug-in's CoreMIDI driver, made by the factory function ZelkFireWire when the MIDI server
// loads the plug-in. It opens its own connection to the kernel driver's user client, maps the
// MIDI buffer block, publishes a CoreMIDI device per mixer, writes outgoing MIDI into the
// host-to-device rings and drains the device-to-host rings through one input parser per enabled
// source.
//
// Threads:
//  - Start and Stop: the server's driver thread. The hot-plug watcher made by Start serves the
//    run loop of that thread, so device publication (CheckForAddedDevices and friends) runs there
//    too, between server calls.
//  - Send and EnableSource: any client thread, concurrently.
//  - MIDIDataReceived: the driver I/O run loop (MIDIGetDriverIORunLoop) only.
// The rings need no lock (the plug-in moves only its own index of each), but the per-mixer
// routes and caches do: m_outputLock guards what Send reads (the block address and the routes),
// m_inputLock what the input path reads (the block address, the routes, the source and parser
// caches, the enabled flags). A change of routes takes both, output first. Neither lock is held
// while the plug-in calls into the CoreMIDI setup or the kernel.
//
// Every mixer is published as one CoreMIDI device. A destination's ref cons are (its device,
// its port): never a list position, which moves when mixers come and go, and never 0, which is
// what a destination kept from an earlier run carries until its mixer is found again.

#include "MIDIDriver.h"
#include "MIDIParser.h"
#include "SornMIDIDevicePublisher.h"

#include <IOKit/IOKitLib.h>
#include <SornDriverInterface.h>
#include <SornMIDIBuffer.h>

#include <memory>
#include <mutex>

class SornMIDIDeviceManager;

class SornMIDIDriver : public MIDIDriver, public SornMIDIDevicePublisher {
public:
    // The plug-in's factory id, "c6b39a1E-cb12-1bb4-9913-9e0d7c604d0e".
    static CFUUIDRef FactoryID();

    static constexpr int kMaxDevices = 5;
    static constexpr int kMaxPorts = 16;

    SornMIDIDriver();
    // Tears the connection down first when the server released the driver without Stop.
    ~SornMIDIDriver() override;

    OSStatus Start(MIDIDeviceListRef devices) override;
    OSStatus Stop() override;
    OSStatus Send(const MIDIPacketList* list, void* refCon1, void* refCon2) override;
    OSStatus EnableSource(MIDIEndpointRef source, Boolean enabled) override;

    //==== The kernel connection (driver thread)
    bool ConnectToDriver();
    bool IsVersionCompatible();
    // Reads the kernel's MIDI info into *info (a caller's record: what the paths use is
    // published apart, whole). Up to 25 attempts, 50 ms apart; false when none was valid.
    // A connection lost with its kernel host (a call answers no device or not attached) is
    // replaced by one to the host that runs now; while none can be opened, false (count 0).
    bool GetMIDIInfo(krel::sorn::ioctl::DEVICE_MIDI_INFO* info);
    // Closes a lost connection and opens, checks, maps and registers a fresh one, as Start does;
    // the routes stay offline until the next pass lists their mixers. False (not connected) when
    // the driver cannot be reached yet.
    bool Reconnect();
    bool SetMIDIDataReceivedNotification();
    // Unregisters the MIDI event, removes the notification source on the I/O run loop (so no
    // MIDIDataReceived is running or will run), unmaps the block and closes the connection.
    // False when not connected.
    bool Disconnect();

    //==== Input (driver I/O run loop)
    void MIDIDataReceived();
    static void MIDIDataReceivedHandler(void* refcon, IOReturn result, void** args, UInt32 count);

    //==== Device publication (driver thread)
    // Takes devices that are not the plug-in's (no "SornVersion") out of the setup.
    void RemoveOldMIDIDevices(MIDIDeviceListRef devices);
    // Brings the CoreMIDI devices in line with the mixers the kernel lists and rebuilds the
    // routes. Returns false when the MIDI info could not be read or a listed mixer shows no MIDI
    // ports (yet: the kernel fills them in its first streaming restart after the mixer arrived).
    bool CheckForAddedDevices() override;
    // The publication part of that pass, for the MIDI info it read.
    bool PublishMixers(const krel::sorn::ioctl::DEVICE_MIDI_INFO& info);
    // Marks offline the devices whose mixer the kernel no longer lists (all of them once the
    // kernel host is gone and no other answers), and stops routing to and from them.
    void CheckForRemovedDevices() override;
    // The mixer as the last pass left the MIDI info and the routes.
    SornMIDIMixerState MixerState(uint64_t guid) override;
    // Reads the kernel's interface-ready word (mapped read-only for the moment); false when it
    // cannot be read.
    bool StreamsReady() override;
    // The entity name of `port` of a mixer of `productId`, into `buffer` (128 bytes; `size` is
    // not used).
    static void GetMIDIDevicePortName(uint32_t productId, uint32_t port, char* buffer, size_t size);

    // Hands each packet it completes to CoreMIDI as received on the source endpoint of its
    // (list position, port). Fed on the driver I/O run loop under the input lock.
    class SornMIDIInputParser final : public MIDIParser {
    public:
        SornMIDIInputParser(SornMIDIDriver* driver, int position, int port);

        // The cell it serves after a rebuild of the routes moved its source.
        void MoveTo(int position, int port)
        {
            m_position = position;
            m_port = port;
        }

    private:
        void EmitPacketList(uint8_t cable, const MIDIPacketList& list) override;

        SornMIDIDriver* m_driver;
        int32_t m_position;
        int32_t m_port;
    };

private:
    friend struct SornMIDIDriverTestPeer;

    // One mixer as the caches were built for it: where its rings are and whether it is there.
    struct Route {
        uint64_t guid = 0;
        uint32_t slot = 0;        // the block's device slot (the kernel's `idx`), below 5
        uint32_t fromPorts = 0;   // MIDI ports the mixer sends, at most 16
        bool online = false;      // listed by the kernel at the last pass
    };

    krel::sorn::DEVICE_MIDI_BUFFER* Ring(krel::sorn::MIDI_DIRECTION direction, uint32_t slot, int port) const;
    // The host-to-device ring of an online destination (under m_outputLock), or null.
    krel::sorn::DEVICE_MIDI_BUFFER* OutputRing(MIDIDeviceRef device, uintptr_t port) const;
    // Maps the MIDI buffer block of the connection; false when it cannot or it is too small.
    bool MapMIDIBlock();
    // Unregisters the event and removes the source and the port, on the I/O run loop.
    void ReleaseNotification();
    // The Stop teardown without its trace; also the destructor's.
    void TearDown();

    std::unique_ptr<SornMIDIDeviceManager> m_deviceManager;
    io_connect_t m_connection = 0;
    // The kernel host of the connection went away (driver thread).
    bool m_connectionLost = false;
    CFRunLoopSourceRef m_notificationSource = nullptr;
    IONotificationPortRef m_notificationPort = nullptr;
    // The last MIDI info read by a pass, published whole under both locks.
    krel::sorn::ioctl::DEVICE_MIDI_INFO m_midiInfo = {};
    krel::sorn::MIDI_BUFFER_BLOCK* m_block = nullptr;

    // One producer per ring: concurrent sends take turns, also while one waits for room.
    std::mutex m_sendLock;
    std::mutex m_outputLock;
    std::mutex m_inputLock;

    // By list position: the mixer's CoreMIDI device and its route, and the source endpoint, the
    // input parser (made on the first enable of its source) and the enabled flag of each port.
    MIDIDeviceRef m_deviceCache[kMaxDevices] = {};
    Route m_routes[kMaxDevices];
    MIDIEndpointRef m_sourceCache[kMaxDevices][kMaxPorts] = {};
    std::unique_ptr<SornMIDIInputParser> m_parserCache[kMaxDevices][kMaxPorts];
    bool m_enabled[kMaxDevices][kMaxPorts] = {};

    // The drain's scratch space (input lock).
    uint8_t m_drainBytes[krel::sorn::kMIDIRingEntries];
    uint64_t m_drainStamps[krel::sorn::kMIDIRingEntries];
};
