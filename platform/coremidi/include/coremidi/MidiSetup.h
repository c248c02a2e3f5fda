#pragma once

// The MIDI server's object store: devices, entities and endpoints with their properties, which
// devices are in the setup, endpoint ref cons, and device lists handed to drivers. Behind the
// CoreMIDI calls of <CoreMIDI/MIDIServices.h>, <CoreMIDI/MIDISetup.h> and <CoreMIDI/MIDIDriver.h>.
//
// Thread-safe: every member takes the store's lock, and none calls out while holding it.

#include "coremidi/SetupRecord.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace coremidi {

// Failures a test can ask for, to see how a driver copes; all off by default. A non-zero status
// makes every such call fail with it and change nothing.
struct SetupFaults {
    OSStatus device_create = noErr;
    OSStatus add_entity = noErr;
    // MIDIObjectSetIntegerProperty of kMIDIPropertyOffline.
    OSStatus set_offline = noErr;
};

class MidiSetup {
public:
    enum class Kind { Device, Entity, Source, Destination };

    MidiSetup() = default;
    MidiSetup(const MidiSetup&) = delete;
    MidiSetup& operator=(const MidiSetup&) = delete;

    // Replaces everything with the devices of `record`, all in the setup.
    void restore(const SetupRecord& record);
    // The devices in the setup.
    SetupRecord snapshot() const;

    void set_faults(const SetupFaults& faults);

    OSStatus create_device(const std::string& driver, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
        MIDIDeviceRef* out);
    OSStatus add_to_setup(MIDIDeviceRef device);
    OSStatus remove_from_setup(MIDIDeviceRef device);
    OSStatus add_entity(MIDIDeviceRef device, CFStringRef name, bool embedded, ItemCount sources,
        ItemCount destinations, MIDIEntityRef* out);
    OSStatus remove_entity(MIDIDeviceRef device, MIDIEntityRef entity);

    // Devices in the setup, in order.
    std::vector<MIDIDeviceRef> setup_devices() const;
    // Devices in the setup owned by `driver`, in order.
    std::vector<MIDIDeviceRef> driver_devices(const std::string& driver) const;
    // The children of an object: entities of a device, or the sources or destinations of an
    // entity. Empty for anything else.
    std::vector<MIDIObjectRef> children(MIDIObjectRef parent, Kind kind) const;
    // The object's parent (an entity's device, an endpoint's entity); 0 for none.
    MIDIObjectRef parent(MIDIObjectRef object) const;
    bool is(MIDIObjectRef object, Kind kind) const;
    // The driver owning the device an object belongs to; empty for none or an unknown object.
    std::string driver_of(MIDIObjectRef object) const;

    OSStatus get_integer(MIDIObjectRef object, CFStringRef key, SInt32* out) const;
    OSStatus set_integer(MIDIObjectRef object, CFStringRef key, SInt32 value);
    OSStatus get_string(MIDIObjectRef object, CFStringRef key, CFStringRef* out) const;
    OSStatus set_string(MIDIObjectRef object, CFStringRef key, CFStringRef value);

    OSStatus set_ref_cons(MIDIEndpointRef endpoint, void* ref1, void* ref2);
    OSStatus get_ref_cons(MIDIEndpointRef endpoint, void** ref1, void** ref2) const;

    // Device lists live in their own reference range, apart from the objects, and are never saved.
    MIDIDeviceListRef create_list(std::vector<MIDIDeviceRef> devices);
    ItemCount list_count(MIDIDeviceListRef list) const;
    MIDIDeviceRef list_device(MIDIDeviceListRef list, ItemCount index) const;
    OSStatus list_add(MIDIDeviceListRef list, MIDIDeviceRef device);
    // The list's devices; empty for an unknown list.
    std::vector<MIDIDeviceRef> list_devices(MIDIDeviceListRef list) const;
    OSStatus dispose_list(MIDIDeviceListRef list);

private:
    struct Object {
        Kind kind = Kind::Device;
        MIDIObjectRef parent = 0;
        bool embedded = false;    // entities
        bool in_setup = false;    // devices
        std::string driver;       // devices
        Properties properties;
        std::vector<MIDIObjectRef> entities, sources, destinations;
        std::pair<void*, void*> ref_cons { nullptr, nullptr };
    };

    MIDIObjectRef new_object_locked(Kind kind, MIDIObjectRef parent);
    void erase_tree_locked(MIDIObjectRef object);
    const Object* find_locked(MIDIObjectRef object) const;
    Object* find_locked(MIDIObjectRef object);
    MIDIObjectRef device_of_locked(MIDIObjectRef object) const;
    void restore_object_locked(MIDIObjectRef id, Kind kind, MIDIObjectRef parent, const Properties& properties);
    EndpointRecord endpoint_record_locked(MIDIObjectRef id) const;

    mutable std::mutex m_mutex;
    SetupFaults m_faults;
    MIDIObjectRef m_next_id = 1;
    std::unordered_map<MIDIObjectRef, Object> m_objects;
    std::vector<MIDIDeviceRef> m_devices;   // every live device, in creation (or restored) order
    MIDIDeviceListRef m_next_list = kFirstList;
    std::unordered_map<MIDIDeviceListRef, std::vector<MIDIDeviceRef>> m_lists;

    static constexpr MIDIDeviceListRef kFirstList = 0x80000000u;
};

} // namespace coremidi
