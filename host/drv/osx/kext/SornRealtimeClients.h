#pragma once
// The driver's connections as the isochronous receive path sees them. The client set (an OSSet)
// is changed on the work loop and may grow or drop a connection at any time, so the isochronous
// path never walks it; it walks this fixed table instead, under a short spin lock that the work
// loop takes only to add or remove an entry.
//
// Ownership: each entry holds a reference to its connection. remove() takes the entry out under
// the lock and releases it afterwards, so a notification running under the lock never sees a
// connection freed under it.

#include <atomic>
#include <cstdint>

class OSObject;
class ZelkFireWireClientEvents;

class SornRealtimeClients {
public:
    static constexpr uint32_t kCapacity = 22; // as many connections as the driver serves

    SornRealtimeClients() = default;
    SornRealtimeClients(const SornRealtimeClients&) = delete;
    SornRealtimeClients& operator=(const SornRealtimeClients&) = delete;

    // Work loop. Retains `object`; false when the table is full or `events` is null.
    bool add(OSObject* object, ZelkFireWireClientEvents* events);
    // Work loop. No effect for a connection not in the table.
    void remove(const OSObject* object);
    // Work loop or the driver's free: drops every entry.
    void clear();
    uint32_t count() const;

    // Any context, never blocks for long: each connection's SendMIDIDataReceivedNotification.
    void notify_midi_received();

private:
    struct Entry {
        OSObject* object;
        ZelkFireWireClientEvents* events;
    };
    void lock() const;
    void unlock() const;

    mutable std::atomic_flag m_busy = ATOMIC_FLAG_INIT;
    Entry m_entries[kCapacity] = {};
    uint32_t m_count = 0;
};
