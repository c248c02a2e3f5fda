#pragma once

// The plug-in's CoreMIDI driver, made by the factory function ZelkFireWire when the MIDI server
// loads the plug-in. It will connect to the kernel driver's user client, publish a CoreMIDI
// device per mixer, write outgoing MIDI into the host-to-device rings and drain the
// device-to-host rings through one input parser per enabled source.
//
// Threads: the server calls Start and Stop on its driver thread (whose run loop will serve the
// hot-plug watcher), Send and EnableSource on its clients' threads; input will be drained on the
// driver I/O run loop (MIDIGetDriverIORunLoop).

#include "MIDIDriver.h"
#include "MIDIParser.h"

#include <memory>

class SornMIDIDriver : public MIDIDriver {
public:
    // The plug-in's factory id, "c6b39a1E-cb12-1bb4-9913-9e0d7c604d0e".
    static CFUUIDRef FactoryID();

    static constexpr int kMaxDevices = 5;
    static constexpr int kMaxPorts = 16;

    SornMIDIDriver();
    ~SornMIDIDriver() override;

    OSStatus Start(MIDIDeviceListRef devices) override;
    OSStatus Stop() override;
    OSStatus Send(const MIDIPacketList* list, void* refCon1, void* refCon2) override;
    OSStatus EnableSource(MIDIEndpointRef source, Boolean enabled) override;

    // Hands each packet it completes to CoreMIDI as received on the source endpoint of its
    // (list position, port).
    class SornMIDIInputParser final : public MIDIParser {
    public:
        SornMIDIInputParser(SornMIDIDriver* driver, int position, int port);

    private:
        void EmitPacketList(uint8_t cable, const MIDIPacketList& list) override;

        SornMIDIDriver* m_driver;
        int32_t m_position;
        int32_t m_port;
    };

private:
    friend struct SornMIDIDriverTestPeer;

    // The CoreMIDI device of each list position, and the source endpoint of each (position,
    // port); filled when devices are published.
    MIDIDeviceRef m_deviceCache[kMaxDevices] = {};
    MIDIEndpointRef m_sourceCache[kMaxDevices][kMaxPorts] = {};
    // The input parser of each (position, port), made on the first enable of its source.
    std::unique_ptr<SornMIDIInputParser> m_parserCache[kMaxDevices][kMaxPorts];
    bool m_enabled[kMaxDevices][kMaxPorts] = {};
};
