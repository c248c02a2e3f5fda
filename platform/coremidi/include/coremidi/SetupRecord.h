#pragma once

// The MIDI setup as plain data: what the setup file holds and what a listing shows. Devices in
// setup order, entities and endpoints in the order their device has them.

#include <CoreMIDI/MIDIServices.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace coremidi {

using PropertyValue = std::variant<int32_t, std::string>;
using Properties = std::map<std::string, PropertyValue>;

struct EndpointRecord {
    MIDIEndpointRef id = 0;
    Properties properties;
};

struct EntityRecord {
    MIDIEntityRef id = 0;
    bool embedded = false;
    Properties properties;
    std::vector<EndpointRecord> sources;
    std::vector<EndpointRecord> destinations;
};

struct DeviceRecord {
    MIDIDeviceRef id = 0;
    // The owning driver's factory id in upper-case text form; empty for a device of no driver.
    std::string driver;
    Properties properties;
    std::vector<EntityRecord> entities;
};

struct SetupRecord {
    // The reference the next new object gets; above every reference in use.
    MIDIObjectRef next_id = 1;
    std::vector<DeviceRecord> devices;
};

} // namespace coremidi
