#pragma once

// A MIDI driver written straight against the driver interface, for testing the server: it
// records every call (with the thread it came on) and lets a test script FindDevices and Start.

#include <CoreMIDI/MIDIDriver.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FakeDriver {
public:
    struct SendCall {
        std::vector<std::vector<Byte>> packets;
        std::vector<MIDITimeStamp> stamps;
        void* ref1;
        void* ref2;
        std::thread::id thread;
    };
    struct EnableCall {
        MIDIEndpointRef source;
        bool enabled;
    };

    // What happens inside the calls, on the thread the server makes them on.
    std::function<void(MIDIDeviceListRef)> on_find_devices;
    std::function<void(MIDIDeviceListRef)> on_start;
    std::function<void()> on_stop;

    // A new driver with one reference, as a factory returns it. `answers_v2` false makes it
    // refuse the version-2 interface. The object deletes itself on its last release and then
    // raises *deleted when given.
    static FakeDriver* create(bool answers_v2 = true, bool* deleted = nullptr);

    MIDIDriverRef ref() { return &m_interface.table; }

    // Everything recorded so far.
    std::vector<SendCall> sends();
    std::vector<EnableCall> enables();
    std::vector<MIDIDeviceRef> started_with();
    std::thread::id start_thread();
    std::thread::id stop_thread();
    int stops();
    // Waits (with a limit) until `count` enable calls have been recorded.
    bool wait_enables(size_t count);

private:
    FakeDriver(bool answers_v2, bool* deleted);

    static FakeDriver* of(void* self) { return static_cast<Interface*>(self)->owner; }
    static HRESULT query_interface(void* self, REFIID iid, LPVOID* out);
    static ULONG add_ref(void* self);
    static ULONG release(void* self);
    static OSStatus find_devices(MIDIDriverRef self, MIDIDeviceListRef list);
    static OSStatus start(MIDIDriverRef self, MIDIDeviceListRef list);
    static OSStatus stop(MIDIDriverRef self);
    static OSStatus configure(MIDIDriverRef, MIDIDeviceRef) { return noErr; }
    static OSStatus send(MIDIDriverRef self, const MIDIPacketList* list, void* ref1, void* ref2);
    static OSStatus enable_source(MIDIDriverRef self, MIDIEndpointRef source, Boolean enabled);
    static OSStatus flush(MIDIDriverRef, MIDIEndpointRef, void*, void*) { return noErr; }
    static OSStatus monitor(MIDIDriverRef, MIDIEndpointRef, const MIDIPacketList*) { return noErr; }

    static MIDIDriverInterface s_table;

    // The reference points at the table pointer; the owner beside it finds the object.
    struct Interface {
        MIDIDriverInterface* table;
        FakeDriver* owner;
    } m_interface;
    int m_references = 1;
    bool m_answers_v2;
    bool* m_deleted;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SendCall> m_sends;
    std::vector<EnableCall> m_enables;
    std::vector<MIDIDeviceRef> m_started_with;
    std::thread::id m_start_thread;
    std::thread::id m_stop_thread;
    int m_stops = 0;
};
