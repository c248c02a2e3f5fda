/*
 * Implements a MIDI driver object by hand against the COM-style driver interface, so the server
 * can load it like a real plug-in and tests can see what it was asked to do. Every instance shares
 * one function table, s_table, whose entries are static callbacks. ref() hands out the address of
 * the table pointer inside m_interface, and of() turns that address back into the owning object.
 * Each callback records its arguments and calling thread under m_mutex, and the accessors return
 * copies of those records. The reference count starts at one and the object deletes itself when
 * release() brings it to zero.
 */
#include "FakeDriver.h"

#include <chrono>

// The leading null fills the table's reserved slot, and the callbacks follow in the order
// MIDIDriverInterface declares them, so reordering them would route the server's calls to the
// wrong function.
MIDIDriverInterface FakeDriver::s_table = {
    nullptr, query_interface, add_ref, release, find_devices, start, stop, configure, send, enable_source, flush,
    monitor,
};

// The table pointer must stay the first member of Interface: the MIDIDriverRef handed out is its
// address, and of() casts that same address to Interface* to reach owner.
FakeDriver::FakeDriver(bool answers_v2, bool* deleted)
    : m_interface { &s_table, this }
    , m_answers_v2(answers_v2)
    , m_deleted(deleted)
{
}

FakeDriver* FakeDriver::create(bool answers_v2, bool* deleted)
{
    return new FakeDriver(answers_v2, deleted);
}

HRESULT FakeDriver::query_interface(void* self, REFIID iid, LPVOID* out)
{
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(kCFAllocatorDefault, iid);
    // IUnknown is always answered, the version-2 interface only when m_answers_v2 is set. For
    // example, create(false) yields E_NOINTERFACE and a null *out when asked for
    // kMIDIDriverInterface2ID.
    bool known = CFEqual(asked, IUnknownUUID) || (of(self)->m_answers_v2 && CFEqual(asked, kMIDIDriverInterface2ID));
    CFRelease(asked);
    *out = known ? self : nullptr;
    // A successful query hands out a new reference, so the caller's later Release leaves the count
    // where it was.
    if (known)
        add_ref(self);
    return known ? S_OK : E_NOINTERFACE;
}

ULONG FakeDriver::add_ref(void* self)
{
    std::lock_guard<std::mutex> lock(of(self)->m_mutex);
    return static_cast<ULONG>(++of(self)->m_references);
}

ULONG FakeDriver::release(void* self)
{
    FakeDriver* driver = of(self);
    {
        std::lock_guard<std::mutex> lock(driver->m_mutex);
        // Only the count changes under the lock. Deleting happens after the lock_guard's scope
        // ends, because the mutex is destroyed with the object.
        if (--driver->m_references > 0)
            return static_cast<ULONG>(driver->m_references);
    }
    if (driver->m_deleted)
        *driver->m_deleted = true;
    delete driver;
    return 0;
}

OSStatus FakeDriver::find_devices(MIDIDriverRef self, MIDIDeviceListRef list)
{
    if (of(self)->on_find_devices)
        of(self)->on_find_devices(list);
    return noErr;
}

OSStatus FakeDriver::start(MIDIDriverRef self, MIDIDeviceListRef list)
{
    FakeDriver* driver = of(self);
    {
        std::lock_guard<std::mutex> lock(driver->m_mutex);
        // The thread and the device list are copied under the lock, so start_thread() and
        // started_with() read a settled snapshot from any thread.
        driver->m_start_thread = std::this_thread::get_id();
        for (ItemCount i = 0; i < MIDIDeviceListGetNumberOfDevices(list); ++i)
            driver->m_started_with.push_back(MIDIDeviceListGetDevice(list, i));
    }
    // The hook runs without the lock held, so it may call this object's accessors without
    // deadlocking on the non-recursive mutex.
    if (driver->on_start)
        driver->on_start(list);
    return noErr;
}

OSStatus FakeDriver::stop(MIDIDriverRef self)
{
    FakeDriver* driver = of(self);
    if (driver->on_stop)
        driver->on_stop();
    std::lock_guard<std::mutex> lock(driver->m_mutex);
    driver->m_stop_thread = std::this_thread::get_id();
    driver->m_stops++;
    return noErr;
}

OSStatus FakeDriver::send(MIDIDriverRef self, const MIDIPacketList* list, void* ref1, void* ref2)
{
    SendCall call { {}, {}, ref1, ref2, std::this_thread::get_id() };
    // Packets vary in length, so they are walked with MIDIPacketNext. The copies are made before
    // locking, which keeps the lock short.
    const MIDIPacket* packet = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        call.packets.emplace_back(packet->data, packet->data + packet->length);
        call.stamps.push_back(MIDITimeStamp(packet->timeStamp));
    }
    std::lock_guard<std::mutex> lock(of(self)->m_mutex);
    of(self)->m_sends.push_back(std::move(call));
    return noErr;
}

OSStatus FakeDriver::enable_source(MIDIDriverRef self, MIDIEndpointRef source, Boolean enabled)
{
    std::lock_guard<std::mutex> lock(of(self)->m_mutex);
    of(self)->m_enables.push_back({ source, enabled != 0 });
    // Wakes any wait_enables() call so it can recheck its count.
    of(self)->m_changed.notify_all();
    return noErr;
}

std::vector<FakeDriver::SendCall> FakeDriver::sends()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sends;
}

std::vector<FakeDriver::EnableCall> FakeDriver::enables()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enables;
}

std::vector<MIDIDeviceRef> FakeDriver::started_with()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_started_with;
}

std::thread::id FakeDriver::start_thread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_start_thread;
}

std::thread::id FakeDriver::stop_thread()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stop_thread;
}

int FakeDriver::stops()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stops;
}

// Returns true once count enable calls are recorded, at once if that many already are, and false
// after 10 seconds.
bool FakeDriver::wait_enables(size_t count)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_enables.size() >= count; });
}
