/*
 * Keeps a fixed array of connection/event pairs behind a spin flag. The work loop adds and removes
 * entries, and the isochronous path walks them to send MIDI-received notifications. References are
 * taken before the lock is held and dropped after it is released, so the lock never covers a
 * retain or a release.
 */
#include "SornRealtimeClients.h"

#include <libkern/c++/OSObject.h>

#include "SornInterfaceDevice.h"

void SornRealtimeClients::lock() const
{
    // Acquire pairs with the release in unlock, so the next holder sees the entries written by the
    // previous one.
    while (m_busy.test_and_set(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void SornRealtimeClients::unlock() const
{
    m_busy.clear(std::memory_order_release);
}

bool SornRealtimeClients::add(OSObject* object, ZelkFireWireClientEvents* events)
{
    if (!object || !events)
        return false;
    // The reference is taken before locking. It is dropped again when the object was already
    // present or the table was full.
    object->retain();
    lock();
    bool added = false;
    bool present = false;
    for (uint32_t i = 0; i < m_count; ++i)
        present = present || m_entries[i].object == object;
    if (!present && m_count < kCapacity) {
        m_entries[m_count++] = Entry{object, events};
        added = true;
    }
    unlock();
    if (!added)
        object->release();
    // Returns true for an object that is already present, without a second reference being kept.
    return added || present;
}

void SornRealtimeClients::remove(const OSObject* object)
{
    OSObject* removed = nullptr;
    lock();
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_entries[i].object == object) {
            removed = m_entries[i].object;
            // The last entry moves into the hole, so entry order is not kept.
            m_entries[i] = m_entries[--m_count];
            m_entries[m_count] = Entry{};
            break;
        }
    }
    unlock();
    if (removed)
        removed->release(); // outside the lock: freeing may take its time
}

void SornRealtimeClients::clear()
{
    // Entries are copied out so their releases can run after unlock.
    Entry taken[kCapacity];
    lock();
    const uint32_t n = m_count;
    for (uint32_t i = 0; i < n; ++i) {
        taken[i] = m_entries[i];
        m_entries[i] = Entry{};
    }
    m_count = 0;
    unlock();
    for (uint32_t i = 0; i < n; ++i)
        taken[i].object->release();
}

uint32_t SornRealtimeClients::count() const
{
    lock();
    const uint32_t n = m_count;
    unlock();
    return n;
}

void SornRealtimeClients::notify_midi_received()
{
    lock();
    for (uint32_t i = 0; i < m_count; ++i)
        m_entries[i].events->SendMIDIDataReceivedNotification();
    unlock();
}
