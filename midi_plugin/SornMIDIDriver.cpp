#include "SornMIDIDriver.h"

CFUUIDRef SornMIDIDriver::FactoryID()
{
    // Made once and never released: the UUID is unique per value and lives for the process.
    static CFUUIDRef factory = CFUUIDCreateFromString(kCFAllocatorDefault, CFSTR("c6b39a1E-cb12-1bb4-9913-9e0d7c604d0e"));
    return factory;
}

SornMIDIDriver::SornMIDIDriver()
    : MIDIDriver(FactoryID())
{
    // The banner, the log connection and its start-up posts join the kernel connection.
}

SornMIDIDriver::~SornMIDIDriver() = default;

OSStatus SornMIDIDriver::Start(MIDIDeviceListRef devices)
{
    // A server speaking the version-2 interface hands over the devices it kept from earlier
    // runs; they stay offline until their mixer is found again.
    if (InterfaceVersion() >= 2) {
        ItemCount count = MIDIDeviceListGetNumberOfDevices(devices);
        for (ItemCount i = 0; i < count; ++i)
            MIDIObjectSetIntegerProperty(MIDIDeviceListGetDevice(devices, i), kMIDIPropertyOffline, 1);
    }
    // Hook: removal of foreign devices, kernel connection, MIDI buffer mapping, MIDI info,
    // MIDI-received event and hot-plug watcher come with the user-client protocol.
    return 0;
}

OSStatus SornMIDIDriver::Stop()
{
    // Hook: the watcher and the kernel connection go here once they exist.
    for (int d = 0; d < kMaxDevices; ++d) {
        for (int k = 0; k < kMaxPorts; ++k) {
            m_parserCache[d][k].reset();
            m_sourceCache[d][k] = 0;
            m_enabled[d][k] = false;
        }
        m_deviceCache[d] = 0;
    }
    return 0;
}

OSStatus SornMIDIDriver::Send(const MIDIPacketList*, void*, void*)
{
    // Hook: writing into the host-to-device rings needs the mapped MIDI buffer block.
    return 0;
}

OSStatus SornMIDIDriver::EnableSource(MIDIEndpointRef, Boolean)
{
    // Hook: parser creation and the ring read-index reset need the mapped MIDI buffer block.
    return 0;
}

//==== Input parser

SornMIDIDriver::SornMIDIInputParser::SornMIDIInputParser(SornMIDIDriver* driver, int position, int port)
    : MIDIParser(false)
    , m_driver(driver)
    , m_position(position)
    , m_port(port)
{
}

void SornMIDIDriver::SornMIDIInputParser::EmitPacketList(uint8_t, const MIDIPacketList& list)
{
    // The cable is not used: each port has its own source. MIDIReceived's result is not
    // acted on; the server has no one to tell on this thread.
    MIDIReceived(m_driver->m_sourceCache[m_position][m_port], &list);
}
