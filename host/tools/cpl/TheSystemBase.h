#pragma once
// TheSystemBase: the control panel's system object without its user-interface part. It records
// that a callback or the notification thread met an error, and announces every scan that changed
// the bus list through `bus_changed`.
//
// TheSystem (TheSystem.h) adds the JUCE action broadcaster that turns `bus_changed` into the
// action message "bus changed"; this part stays free of JUCE so that it can be built and tested
// without it.
//
// Threads: `update_buslist` and `exception` run on the notification thread (bus_changed with
// base_lock held); the flag is read and cleared on the message thread.

#include "event_bus.h"

#include <krel_sorn_system.h>

#include <atomic>

class TheSystemBase : public krel::sorn::system<event_bus> {
public:
    // system<event_bus>::update_buslist, then bus_changed under base_lock.
    void update_buslist() override;
    // Records that an error happened.
    void exception(const krel::exception::base& error) override;

    krel::uint8 exception_flag() const { return m_exception_flag.load(); }
    void clear_exception_flag() { m_exception_flag.store(0); }

protected:
    // The bus list changed (also when the last bus has gone). Nothing here.
    virtual void bus_changed();

    std::atomic<krel::uint8> m_exception_flag { 0 };
};
