// The CoreMIDI calls, each acting on the process's MIDI server (coremidi::MidiServer::current()).

#include "coremidi/MidiServer.h"

#include <CoreMIDI/MIDIDriver.h>
#include <CoreMIDI/MIDIServices.h>
#include <CoreMIDI/MIDISetup.h>

using coremidi::MidiServer;
using coremidi::MidiSetup;

namespace {

// Calls `action` with the server's setup, or gives `none` when no server runs.
template<typename Result, typename Action>
Result with_setup(Result none, Action action)
{
    MidiServer* server = MidiServer::current();
    // When no server runs the action is never called and `none` comes back, so each call below
    // answers 0, null or kMIDINoCurrentSetup without touching any setup.
    return server ? action(server->setup()) : none;
}

} // namespace

// Each key is a constant string. The store matches properties by the UTF-8 text of the key, not by
// the string object, so any CFString with the same text names the same property.
CFStringRef ZelkMIDIPropertyName(void) { return CFSTR("name"); }
CFStringRef ZelkMIDIPropertyManufacturer(void) { return CFSTR("manufacturer"); }
CFStringRef ZelkMIDIPropertyModel(void) { return CFSTR("model"); }
CFStringRef ZelkMIDIPropertyOffline(void) { return CFSTR("offline"); }
CFStringRef ZelkMIDIPropertyAdvanceScheduleTimeMuSec(void) { return CFSTR("advanceScheduleTimeMuSec"); }

//==== The object graph

ItemCount MIDIGetNumberOfDevices(void)
{
    // setup_devices() keeps only devices marked in the setup, so a device made by MIDIDeviceCreate
    // is not counted until MIDISetupAddDevice.
    return with_setup<ItemCount>(0, [](MidiSetup& setup) { return setup.setup_devices().size(); });
}

MIDIDeviceRef MIDIGetDevice(ItemCount index)
{
    return with_setup<MIDIDeviceRef>(0, [&](MidiSetup& setup) {
        // Each call copies the list under the store's lock. A count taken earlier can be stale if
        // the setup changed in between; an index past the end then gives 0 rather than failing.
        auto devices = setup.setup_devices();
        return index < devices.size() ? devices[index] : 0;
    });
}

namespace {

// children() is empty for an unknown parent or a wrong pairing, such as asking a device for
// sources, so the count is 0 in those cases.
ItemCount count_children(MIDIObjectRef parent, MidiSetup::Kind kind)
{
    return with_setup<ItemCount>(0, [&](MidiSetup& setup) { return setup.children(parent, kind).size(); });
}

// Like count_children, this takes a fresh copy of the children, so an out-of-range index or a
// wrong pairing gives 0.
MIDIObjectRef child_at(MIDIObjectRef parent, MidiSetup::Kind kind, ItemCount index)
{
    return with_setup<MIDIObjectRef>(0, [&](MidiSetup& setup) {
        auto children = setup.children(parent, kind);
        return index < children.size() ? children[index] : 0;
    });
}

OSStatus parent_of(MIDIObjectRef child, MidiSetup::Kind child_kind, MidiSetup::Kind parent_kind, MIDIObjectRef* out)
{
    // The result is cleared first so that every failure, including no server, leaves 0 in *out.
    if (out)
        *out = 0;
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) {
        MIDIObjectRef parent = setup.parent(child);
        // Both kinds are checked. Passing a device to MIDIEntityGetDevice fails on the first test,
        // and an entity whose stored parent is not a live device fails on the second.
        if (!setup.is(child, child_kind) || !setup.is(parent, parent_kind))
            return OSStatus(kMIDIObjectNotFound);
        if (out)
            *out = parent;
        return OSStatus(noErr);
    });
}

} // namespace

ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device)
{
    return count_children(device, MidiSetup::Kind::Entity);
}

MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount index)
{
    return child_at(device, MidiSetup::Kind::Entity, index);
}

ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity)
{
    return count_children(entity, MidiSetup::Kind::Source);
}

MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount index)
{
    return child_at(entity, MidiSetup::Kind::Source, index);
}

ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity)
{
    return count_children(entity, MidiSetup::Kind::Destination);
}

MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount index)
{
    return child_at(entity, MidiSetup::Kind::Destination, index);
}

OSStatus MIDIEntityGetDevice(MIDIEntityRef entity, MIDIDeviceRef* device)
{
    return parent_of(entity, MidiSetup::Kind::Entity, MidiSetup::Kind::Device, device);
}

OSStatus MIDIEndpointGetEntity(MIDIEndpointRef endpoint, MIDIEntityRef* entity)
{
    // An endpoint is either a source or a destination, so the source test is tried first. Only
    // kMIDIObjectNotFound leads to a retry as a destination; kMIDINoCurrentSetup is returned as it
    // stands.
    OSStatus status = parent_of(endpoint, MidiSetup::Kind::Source, MidiSetup::Kind::Entity, entity);
    if (status == kMIDIObjectNotFound)
        status = parent_of(endpoint, MidiSetup::Kind::Destination, MidiSetup::Kind::Entity, entity);
    return status;
}

//==== Properties

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef obj, CFStringRef key, SInt32* value)
{
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.get_integer(obj, key, value); });
}

OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef obj, CFStringRef key, SInt32 value)
{
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.set_integer(obj, key, value); });
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef key, CFStringRef* str)
{
    // Cleared here as well, so a caller sees null when no server runs and the lambda never reaches
    // get_string.
    if (str)
        *str = nullptr;
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.get_string(obj, key, str); });
}

OSStatus MIDIObjectSetStringProperty(MIDIObjectRef obj, CFStringRef key, CFStringRef str)
{
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.set_string(obj, key, str); });
}

//==== Input

OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist)
{
    MidiServer* server = MidiServer::current();
    if (!server)
        return kMIDINoCurrentSetup;
    // A null packet list is refused before delivery. A valid list goes to deliver(), which checks
    // that the endpoint is a source and passes the list to that source's monitors.
    if (!pktlist)
        return kMIDIObjectNotFound;
    return server->deliver(src, *pktlist);
}

//==== The setup

OSStatus MIDISetupAddDevice(MIDIDeviceRef device)
{
    // Only marks an existing device as in the setup. Adding it twice does nothing more.
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.add_to_setup(device); });
}

OSStatus MIDISetupRemoveDevice(MIDIDeviceRef device)
{
    // Unlike adding, removal erases the device with all its entities and endpoints. Its reference
    // is unknown to every later call.
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.remove_from_setup(device); });
}

//==== Drivers

OSStatus MIDIDeviceCreate(MIDIDriverRef owner, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
    MIDIDeviceRef* outDevice)
{
    MidiServer* server = MidiServer::current();
    if (!server) {
        if (outDevice)
            *outDevice = 0;
        return kMIDINoCurrentSetup;
    }
    // A null or unknown owner gives an empty identity, which makes a device of no driver. send()
    // and enable_source() never find a driver for such a device.
    std::string driver = owner ? server->driver_identity(owner) : std::string();
    // The new device is not in the setup until MIDISetupAddDevice is called, as start() does for
    // what FindDevices reports.
    return server->setup().create_device(driver, name, manufacturer, model, outDevice);
}

OSStatus MIDIDeviceAddEntity(MIDIDeviceRef device, CFStringRef name, Boolean embedded, ItemCount numSourceEndpoints,
    ItemCount numDestinationEndpoints, MIDIEntityRef* newEntity)
{
    if (newEntity)
        *newEntity = 0;
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) {
        // Boolean is narrowed to bool here. numSourceEndpoints and numDestinationEndpoints become
        // that many new endpoint references.
        return setup.add_entity(device, name, embedded != 0, numSourceEndpoints, numDestinationEndpoints, newEntity);
    });
}

OSStatus MIDIDeviceRemoveEntity(MIDIDeviceRef device, MIDIEntityRef entity)
{
    // Fails with kMIDIObjectNotFound unless the entity's parent is this very device.
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.remove_entity(device, entity); });
}

MIDIDeviceListRef MIDIGetDriverDeviceList(MIDIDriverRef driver)
{
    MidiServer* server = MidiServer::current();
    if (!server)
        return 0;
    // An unknown driver gives an empty identity. The lookup is skipped in that case, because
    // driver_devices("") would otherwise match the devices of no driver.
    std::string identity = server->driver_identity(driver);
    std::vector<MIDIDeviceRef> devices;
    if (!identity.empty())
        devices = server->setup().driver_devices(identity);
    // A list is made even when it is empty. It stays in the store until MIDIDeviceListDispose or a
    // restore.
    return server->setup().create_list(std::move(devices));
}

ItemCount MIDIDeviceListGetNumberOfDevices(MIDIDeviceListRef devList)
{
    // An unknown or disposed list counts 0, and MIDIDeviceListGetDevice gives 0 for it.
    return with_setup<ItemCount>(0, [&](MidiSetup& setup) { return setup.list_count(devList); });
}

MIDIDeviceRef MIDIDeviceListGetDevice(MIDIDeviceListRef devList, ItemCount index)
{
    return with_setup<MIDIDeviceRef>(0, [&](MidiSetup& setup) { return setup.list_device(devList, index); });
}

OSStatus MIDIDeviceListAddDevice(MIDIDeviceListRef devList, MIDIDeviceRef dev)
{
    // The device must be a live device but need not be in the setup. Adding the same device twice
    // lists it twice.
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.list_add(devList, dev); });
}

OSStatus MIDIDeviceListDispose(MIDIDeviceListRef devList)
{
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.dispose_list(devList); });
}

OSStatus MIDIEndpointSetRefCons(MIDIEndpointRef endpt, void* ref1, void* ref2)
{
    // Only sources and destinations carry ref cons; any other reference gives
    // kMIDIUnknownEndpoint. send() reads them back and hands them to the driver's Send.
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.set_ref_cons(endpt, ref1, ref2); });
}

OSStatus MIDIEndpointGetRefCons(MIDIEndpointRef endpt, void** ref1, void** ref2)
{
    return with_setup<OSStatus>(kMIDINoCurrentSetup, [&](MidiSetup& setup) { return setup.get_ref_cons(endpt, ref1, ref2); });
}

CFRunLoopRef MIDIGetDriverIORunLoop(void)
{
    MidiServer* server = MidiServer::current();
    // Null when no server runs, and also before start() or after stop(), while the server has no
    // I/O thread.
    return server ? server->io_run_loop() : nullptr;
}
