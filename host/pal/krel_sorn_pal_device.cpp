/*
 * Covers the device's construction and teardown, the device interface it keeps, and the direct
 * block transfers. ohci_read and ohci_write hold base_lock and convert between host order and bus
 * order. Each uses the opening published by the outermost live open_scope, or otherwise opens the
 * device just for that one transfer.
 */
#include "krel_sorn_pal_device.h"

#include "krel_sorn_pal_bus_osx.h"
#include "krel_sorn_pal_osx.h"

#include <algorithm>
#include <cstring>

namespace krel::sorn {

namespace {

// The largest block ohci_write sends: 16 KiB.
constexpr uint32 kMaxWriteQuadlets = 0x1000;

} // namespace

device::device()
    : m_bus(nullptr, this)
{
    // All ones: no nickname, state or clock is known yet, so the first update reports them all.
    std::memset(m_cache, 0xFF, sizeof(m_cache));
}

device::~device()
{
    if (m_device_interface)
        (*m_device_interface)->Release(m_device_interface);
}

void device::open_interface(uint64 guid)
{
    // Obtained before the old interface is released, so a failure leaves the current interface in
    // place.
    IOFireWireDeviceInterface_t** interface = device_interface_for_guid(guid);
    if (m_device_interface)
        (*m_device_interface)->Release(m_device_interface);
    m_device_interface = interface;
    m_cache[0].info.guid64 = guid;
}

void device::ohci_write(uint32 offset, const uint32* data, uint32 nData32) const
{
    base_guard hold(this);
    KREL_THROW_IF(xptn_internal, nData32>0x1000);
    KREL_THROW_IF(xptn_internal, m_device_interface == nullptr);
    if (nData32 == 0)
        return;
    // On the stack rather than shared: no allocation, and nothing for another thread to see.
    uint32 staging[kMaxWriteQuadlets];
    // Converted into staging, so the caller's buffer stays in host order.
    swap_quadlets(staging, data, nData32);
    if (m_scope_open) {
        m_scope_open->write(offset, staging, nData32 * 4);
        return;
    }
    fwlib open(m_device_interface);
    open.write(offset, staging, nData32 * 4);
}

void device::ohci_read(uint32 offset, uint32* data, uint32 nData32) const
{
    base_guard hold(this);
    KREL_THROW_IF(xptn_internal, m_device_interface == nullptr);
    if (nData32 == 0)
        return;
    if (m_scope_open) {
        m_scope_open->read(offset, data, nData32 * 4);
    } else {
        fwlib open(m_device_interface);
        open.read(offset, data, nData32 * 4);
    }
    // The read lands in bus order, so the caller's buffer is swapped in place afterwards.
    swap_quadlets(data, nData32);
}

device::open_scope::open_scope(const device& opened)
    : m_device(opened)
    , m_hold(&opened)
{
    KREL_THROW_IF(xptn_internal, m_device.m_device_interface == nullptr);
    // A nested scope leaves m_open empty and only holds base_lock, so its destructor leaves the
    // pointer alone.
    if (m_device.m_scope_open)
        return;
    m_open.emplace(m_device.m_device_interface);
    m_device.m_scope_open = &*m_open;
}

device::open_scope::~open_scope()
{
    // base_lock is still held here, because m_hold is destroyed after m_open.
    if (m_open)
        m_device.m_scope_open = nullptr;
}

void device::firmware_progress(uint32, FL_OP_ENUM) const { }

} // namespace krel::sorn
