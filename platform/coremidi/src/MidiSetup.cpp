/*
 * Holds every device, entity and endpoint as an Object in one map keyed by reference. Each parent
 * lists its children and each child stores its parent. m_devices keeps device order, and the
 * in_setup flag decides which devices queries and snapshot() see. Object references count up from
 * m_next_id, while device lists take numbers from kFirstList upward. restore() rebuilds the whole
 * map from a SetupRecord and snapshot() turns it back into one; every other member reads or edits
 * one object or list under m_mutex. Properties are keyed by the UTF-8 text of the CFString key.
 */
#include "coremidi/MidiSetup.h"

#include "CFText.h"

#include <algorithm>
#include <cassert>

namespace coremidi {

namespace {

void erase_value(std::vector<MIDIObjectRef>& values, MIDIObjectRef value)
{
    // Removes every copy of the value, not just the first.
    values.erase(std::remove(values.begin(), values.end(), value), values.end());
}

} // namespace

const MidiSetup::Object* MidiSetup::find_locked(MIDIObjectRef object) const
{
    auto found = m_objects.find(object);
    return found == m_objects.end() ? nullptr : &found->second;
}

MidiSetup::Object* MidiSetup::find_locked(MIDIObjectRef object)
{
    auto found = m_objects.find(object);
    return found == m_objects.end() ? nullptr : &found->second;
}

MIDIObjectRef MidiSetup::new_object_locked(Kind kind, MIDIObjectRef parent)
{
    // The counter simply advances: with m_next_id at 5 the object gets 5 and the next one gets 6.
    // References are not reused after erasure.
    MIDIObjectRef id = m_next_id++;
    // Object references must stay below the device-list range so that the two kinds of reference
    // never collide.
    assert(id < kFirstList && "object references ran into the device-list range");
    Object& object = m_objects[id];
    object.kind = kind;
    object.parent = parent;
    return id;
}

// Erases depth-first, children before the object: a device takes its entities, and an entity its
// endpoints. The caller must take the object out of its parent's list or m_devices.
void MidiSetup::erase_tree_locked(MIDIObjectRef id)
{
    Object* object = find_locked(id);
    if (!object)
        return;
    std::vector<MIDIObjectRef> children = object->entities;
    children.insert(children.end(), object->sources.begin(), object->sources.end());
    children.insert(children.end(), object->destinations.begin(), object->destinations.end());
    for (MIDIObjectRef child : children)
        erase_tree_locked(child);
    m_objects.erase(id);
}

MIDIObjectRef MidiSetup::device_of_locked(MIDIObjectRef id) const
{
    const Object* object = find_locked(id);
    // Walks parent links upward, from endpoint to entity to device. An unknown reference or a
    // broken link gives 0.
    while (object && object->kind != Kind::Device) {
        id = object->parent;
        object = find_locked(id);
    }
    return object ? id : 0;
}

//==== Restoring and saving

void MidiSetup::restore_object_locked(MIDIObjectRef id, Kind kind, MIDIObjectRef parent, const Properties& properties)
{
    Object& object = m_objects[id];
    object.kind = kind;
    object.parent = parent;
    object.properties = properties;
    // Keeps the counter above every restored reference. For example, a record with next_id 3 and a
    // device 7 leaves m_next_id at 8.
    m_next_id = std::max(m_next_id, id + 1);
}

void MidiSetup::restore(const SetupRecord& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objects.clear();
    m_devices.clear();
    // Lists are dropped too, so list references from before the restore become unknown.
    m_lists.clear();
    // The counter is at least 1, whatever the record holds.
    m_next_id = std::max<MIDIObjectRef>(record.next_id, 1);
    for (const DeviceRecord& device : record.devices) {
        restore_object_locked(device.id, Kind::Device, 0, device.properties);
        Object& restored = m_objects[device.id];
        // Every restored device counts as in the setup, because snapshot() saves only such
        // devices.
        restored.in_setup = true;
        restored.driver = device.driver;
        m_devices.push_back(device.id);
        for (const EntityRecord& entity : device.entities) {
            restore_object_locked(entity.id, Kind::Entity, device.id, entity.properties);
            m_objects[entity.id].embedded = entity.embedded;
            m_objects[device.id].entities.push_back(entity.id);
            for (const EndpointRecord& source : entity.sources) {
                restore_object_locked(source.id, Kind::Source, entity.id, source.properties);
                m_objects[entity.id].sources.push_back(source.id);
            }
            for (const EndpointRecord& destination : entity.destinations) {
                restore_object_locked(destination.id, Kind::Destination, entity.id, destination.properties);
                m_objects[entity.id].destinations.push_back(destination.id);
            }
        }
    }
}

EndpointRecord MidiSetup::endpoint_record_locked(MIDIObjectRef id) const
{
    // The caller must pass a live reference; snapshot() passes only children of live objects.
    return { id, find_locked(id)->properties };
}

SetupRecord MidiSetup::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SetupRecord record;
    // next_id is saved even when some objects are skipped, so references used by devices never
    // added to the setup are not handed out again after a restore.
    record.next_id = m_next_id;
    for (MIDIDeviceRef id : m_devices) {
        const Object& device = *find_locked(id);
        // Devices created but not added to the setup are left out of the record.
        if (!device.in_setup)
            continue;
        DeviceRecord saved { id, device.driver, device.properties, {} };
        for (MIDIEntityRef entity_id : device.entities) {
            const Object& entity = *find_locked(entity_id);
            EntityRecord entity_saved { entity_id, entity.embedded, entity.properties, {}, {} };
            for (MIDIEndpointRef source : entity.sources)
                entity_saved.sources.push_back(endpoint_record_locked(source));
            for (MIDIEndpointRef destination : entity.destinations)
                entity_saved.destinations.push_back(endpoint_record_locked(destination));
            saved.entities.push_back(std::move(entity_saved));
        }
        record.devices.push_back(std::move(saved));
    }
    return record;
}

void MidiSetup::set_faults(const SetupFaults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

//==== Devices and entities

OSStatus MidiSetup::create_device(const std::string& driver, CFStringRef name, CFStringRef manufacturer,
    CFStringRef model, MIDIDeviceRef* out)
{
    // A null out fails before the fault check, so a device is never created without a way to
    // return it.
    if (!out)
        return kMIDIObjectNotFound;
    *out = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A fault set for testing returns before any reference is used, so the store is unchanged.
    if (m_faults.device_create != noErr)
        return m_faults.device_create;
    MIDIDeviceRef id = new_object_locked(Kind::Device, 0);
    Object& device = m_objects[id];
    device.driver = driver;
    // A null name, manufacturer or model leaves that property unset. The keys are the texts of the
    // CoreMIDI property constants.
    if (auto text = text_of(name))
        device.properties[text_of(kMIDIPropertyName).value()] = *text;
    if (auto text = text_of(manufacturer))
        device.properties[text_of(kMIDIPropertyManufacturer).value()] = *text;
    if (auto text = text_of(model))
        device.properties[text_of(kMIDIPropertyModel).value()] = *text;
    // The device is listed in creation order but stays out of the setup until add_to_setup().
    m_devices.push_back(id);
    *out = id;
    return noErr;
}

OSStatus MidiSetup::add_to_setup(MIDIDeviceRef id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Object* device = find_locked(id);
    if (!device || device->kind != Kind::Device)
        return kMIDIObjectNotFound;
    device->in_setup = true;
    return noErr;
}

OSStatus MidiSetup::remove_from_setup(MIDIDeviceRef id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Object* device = find_locked(id);
    if (!device || device->kind != Kind::Device)
        return kMIDIObjectNotFound;
    // The tree is erased before m_devices forgets the device. Its number can remain inside device
    // lists, where it now names no object.
    erase_tree_locked(id);
    erase_value(m_devices, id);
    return noErr;
}

OSStatus MidiSetup::add_entity(MIDIDeviceRef device_id, CFStringRef name, bool embedded, ItemCount sources,
    ItemCount destinations, MIDIEntityRef* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cleared under the lock, so every failure leaves 0 in *out.
    if (out)
        *out = 0;
    const Object* device = find_locked(device_id);
    if (!device || device->kind != Kind::Device)
        return kMIDIObjectNotFound;
    // The fault is tested after the device check, so an unknown device still gives
    // kMIDIObjectNotFound while a fault is set.
    if (m_faults.add_entity != noErr)
        return m_faults.add_entity;
    MIDIEntityRef id = new_object_locked(Kind::Entity, device_id);
    m_objects[id].embedded = embedded;
    if (auto text = text_of(name))
        m_objects[id].properties[text_of(kMIDIPropertyName).value()] = *text;
    // Endpoint references follow the entity's reference. An entity 10 with 2 sources and 1
    // destination gets sources 11 and 12 and destination 13.
    for (ItemCount i = 0; i < sources; ++i) {
        MIDIEndpointRef endpoint = new_object_locked(Kind::Source, id);
        m_objects[id].sources.push_back(endpoint);
    }
    for (ItemCount i = 0; i < destinations; ++i) {
        MIDIEndpointRef endpoint = new_object_locked(Kind::Destination, id);
        m_objects[id].destinations.push_back(endpoint);
    }
    // The entity is appended, so a device's entities keep the order in which they were added.
    m_objects[device_id].entities.push_back(id);
    if (out)
        *out = id;
    return noErr;
}

OSStatus MidiSetup::remove_entity(MIDIDeviceRef device_id, MIDIEntityRef entity_id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Object* device = find_locked(device_id);
    const Object* entity = find_locked(entity_id);
    if (!device || device->kind != Kind::Device || !entity || entity->kind != Kind::Entity
        || entity->parent != device_id)
        return kMIDIObjectNotFound;
    erase_value(device->entities, entity_id);
    erase_tree_locked(entity_id);
    return noErr;
}

//==== Queries

std::vector<MIDIDeviceRef> MidiSetup::setup_devices() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<MIDIDeviceRef> devices;
    for (MIDIDeviceRef id : m_devices)
        if (find_locked(id)->in_setup)
            devices.push_back(id);
    return devices;
}

std::vector<MIDIDeviceRef> MidiSetup::driver_devices(const std::string& driver) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<MIDIDeviceRef> devices;
    for (MIDIDeviceRef id : m_devices) {
        const Object& device = *find_locked(id);
        // An empty driver matches the devices of no driver; MIDIGetDriverDeviceList avoids passing
        // empty.
        if (device.in_setup && device.driver == driver)
            devices.push_back(id);
    }
    return devices;
}

std::vector<MIDIObjectRef> MidiSetup::children(MIDIObjectRef parent, Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Object* object = find_locked(parent);
    if (!object)
        return {};
    // Only these three pairings have children. The result is a copy, so callers may keep it after
    // the lock is released.
    if (object->kind == Kind::Device && kind == Kind::Entity)
        return object->entities;
    if (object->kind == Kind::Entity && kind == Kind::Source)
        return object->sources;
    if (object->kind == Kind::Entity && kind == Kind::Destination)
        return object->destinations;
    return {};
}

MIDIObjectRef MidiSetup::parent(MIDIObjectRef id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Object* object = find_locked(id);
    // A device's parent is 0, and an unknown reference also gives 0.
    return object ? object->parent : 0;
}

bool MidiSetup::is(MIDIObjectRef id, Kind kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Object* object = find_locked(id);
    return object && object->kind == kind;
}

std::string MidiSetup::driver_of(MIDIObjectRef id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    MIDIDeviceRef device = device_of_locked(id);
    // Empty both for an unknown object and for a device of no driver.
    return device ? find_locked(device)->driver : std::string();
}

//==== Properties

OSStatus MidiSetup::get_integer(MIDIObjectRef id, CFStringRef key, SInt32* out) const
{
    // The key is converted before locking. A null key is reported as an unknown property, not as a
    // missing object.
    auto name = text_of(key);
    std::lock_guard<std::mutex> lock(m_mutex);
    const Object* object = find_locked(id);
    if (!object)
        return kMIDIObjectNotFound;
    auto found = name ? object->properties.find(*name) : object->properties.end();
    if (found == object->properties.end())
        return kMIDIUnknownProperty;
    // A string property asked for as an integer gives kMIDIWrongPropertyType, not its value.
    if (!std::holds_alternative<int32_t>(found->second))
        return kMIDIWrongPropertyType;
    if (out)
        *out = std::get<int32_t>(found->second);
    return noErr;
}

OSStatus MidiSetup::set_integer(MIDIObjectRef id, CFStringRef key, SInt32 value)
{
    auto name = text_of(key);
    std::lock_guard<std::mutex> lock(m_mutex);
    Object* object = find_locked(id);
    if (!object)
        return kMIDIObjectNotFound;
    if (!name)
        return kMIDIUnknownProperty;
    // The fault applies only to the offline key; every other key is set normally.
    if (m_faults.set_offline != noErr && *name == text_of(kMIDIPropertyOffline))
        return m_faults.set_offline;
    // Replaces any earlier value whatever its type, so a string property can become an integer.
    object->properties[*name] = value;
    return noErr;
}

OSStatus MidiSetup::get_string(MIDIObjectRef id, CFStringRef key, CFStringRef* out) const
{
    if (out)
        *out = nullptr;
    auto name = text_of(key);
    // The value is copied out under the lock. The CFString, which the caller releases, is made
    // only after the lock is dropped.
    std::string value;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Object* object = find_locked(id);
        if (!object)
            return kMIDIObjectNotFound;
        auto found = name ? object->properties.find(*name) : object->properties.end();
        if (found == object->properties.end())
            return kMIDIUnknownProperty;
        if (!std::holds_alternative<std::string>(found->second))
            return kMIDIWrongPropertyType;
        value = std::get<std::string>(found->second);
    }
    if (out)
        *out = make_string(value);
    return noErr;
}

OSStatus MidiSetup::set_string(MIDIObjectRef id, CFStringRef key, CFStringRef value)
{
    auto name = text_of(key);
    auto text = text_of(value);
    std::lock_guard<std::mutex> lock(m_mutex);
    Object* object = find_locked(id);
    if (!object)
        return kMIDIObjectNotFound;
    // A null value is refused like a null key, so an empty string is the only way to store no
    // text.
    if (!name || !text)
        return kMIDIUnknownProperty;
    object->properties[*name] = *text;
    return noErr;
}

//==== Ref cons

OSStatus MidiSetup::set_ref_cons(MIDIEndpointRef id, void* ref1, void* ref2)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Object* object = find_locked(id);
    // Sources and destinations only. Other objects, and unknown references, give
    // kMIDIUnknownEndpoint.
    if (!object || (object->kind != Kind::Source && object->kind != Kind::Destination))
        return kMIDIUnknownEndpoint;
    object->ref_cons = { ref1, ref2 };
    return noErr;
}

OSStatus MidiSetup::get_ref_cons(MIDIEndpointRef id, void** ref1, void** ref2) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Object* object = find_locked(id);
    if (!object || (object->kind != Kind::Source && object->kind != Kind::Destination))
        return kMIDIUnknownEndpoint;
    // Either out pointer may be null, and then that value is skipped. Endpoints never given ref
    // cons report nullptr for both.
    if (ref1)
        *ref1 = object->ref_cons.first;
    if (ref2)
        *ref2 = object->ref_cons.second;
    return noErr;
}

//==== Device lists

MIDIDeviceListRef MidiSetup::create_list(std::vector<MIDIDeviceRef> devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    MIDIDeviceListRef id = m_next_list++;
    // When the counter wraps to 0, numbering starts again at kFirstList, so list references stay
    // in their own range.
    if (m_next_list == 0)
        m_next_list = kFirstList;
    m_lists[id] = std::move(devices);
    return id;
}

ItemCount MidiSetup::list_count(MIDIDeviceListRef list) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_lists.find(list);
    return found == m_lists.end() ? 0 : found->second.size();
}

MIDIDeviceRef MidiSetup::list_device(MIDIDeviceListRef list, ItemCount index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_lists.find(list);
    if (found == m_lists.end() || index >= found->second.size())
        return 0;
    return found->second[index];
}

OSStatus MidiSetup::list_add(MIDIDeviceListRef list, MIDIDeviceRef device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_lists.find(list);
    const Object* object = find_locked(device);
    // The device must be a live device, though not necessarily in the setup. Duplicates are
    // appended as they come.
    if (found == m_lists.end() || !object || object->kind != Kind::Device)
        return kMIDIObjectNotFound;
    found->second.push_back(device);
    return noErr;
}

std::vector<MIDIDeviceRef> MidiSetup::list_devices(MIDIDeviceListRef list) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_lists.find(list);
    // Returns a copy, which the caller may use after the lock is released.
    return found == m_lists.end() ? std::vector<MIDIDeviceRef>() : found->second;
}

OSStatus MidiSetup::dispose_list(MIDIDeviceListRef list)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Disposing an unknown or already disposed list gives kMIDIObjectNotFound.
    return m_lists.erase(list) ? noErr : kMIDIObjectNotFound;
}

} // namespace coremidi
