/*
 * Calls the base update_buslist, then bus_changed under base_lock; any reported error sets the
 * flag to 1.
 */
#include "TheSystemBase.h"

void TheSystemBase::update_buslist()
{
    krel::sorn::system<event_bus>::update_buslist();
    krel::sorn::base_guard hold(this);
    bus_changed();
}

void TheSystemBase::exception(const krel::exception::base&) { m_exception_flag.store(1); }

void TheSystemBase::bus_changed() { }
