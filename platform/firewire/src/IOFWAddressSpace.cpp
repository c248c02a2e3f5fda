/*
 * Reserves a range of bus offsets when the pseudo address space is created. While the space is
 * active, a handler on the bus passes writes into that range to the client's write callback.
 * activate and deactivate each flip an atomic flag, so repeated calls do nothing, and free
 * deactivates before it drops the bus.
 */
#include <IOKit/firewire/IOFWAddressSpace.h>

#include <firewire/Bus.h>

#include <cassert>

OSDefineMetaClassAndAbstractStructors(IOFWAddressSpace, OSObject)
OSDefineMetaClassAndStructors(IOFWPseudoAddressSpace, IOFWAddressSpace)

IOFWPseudoAddressSpace* IOFWPseudoAddressSpace::withBus(std::shared_ptr<fw::Bus> bus, UInt16 localNodeID,
                                                        UInt32 length, FWReadCallback reader,
                                                        FWWriteCallback writer, void* refcon)
{
    assert(bus);
    if (length == 0)
        return nullptr;
    IOFWPseudoAddressSpace* space = OSTypeAlloc(IOFWPseudoAddressSpace);
    if (!space->init()) {
        space->release();
        return nullptr;
    }
    // The 48-bit start offset is split into its upper 16 bits and lower 32 bits for the address.
    fw::Offset48 start = bus->allocate_address(length);
    space->m_bus = std::move(bus);
    space->m_base = FWAddress(UInt16(start >> 32), UInt32(start), localNodeID);
    space->m_length = length;
    space->m_reader = reader;
    space->m_writer = writer;
    space->m_refcon = refcon;
    return space;
}

IOReturn IOFWPseudoAddressSpace::activate()
{
    if (m_bus->is_closed())
        return kIOReturnOffline;
    // exchange returns the previous value, so a second activate succeeds without adding the
    // handler twice.
    if (m_active.exchange(true))
        return kIOReturnSuccess;
    fw::Offset48 start = fw::make_offset(m_base.addressHi, m_base.addressLo);
    // The handler captures this, and the space removes it in deactivate, which free calls before
    // the bus reference goes.
    m_bus->add_address_space(start, m_length, [this](uint16_t from, fw::Offset48 offset, const uint8_t* data,
                                                     size_t len) { return deliver(from, offset, data, len); });
    return kIOReturnSuccess;
}

void IOFWPseudoAddressSpace::deactivate()
{
    if (!m_active.exchange(false))
        return;
    m_bus->remove_address_space(fw::make_offset(m_base.addressHi, m_base.addressLo));
}

void IOFWPseudoAddressSpace::free()
{
    deactivate();
    m_bus.reset();
    IOFWAddressSpace::free();
}

fw::RCode IOFWPseudoAddressSpace::deliver(UInt16 fromNodeID, fw::Offset48 offset, const UInt8* data, size_t len)
{
    // A space without a write callback answers every write with type_error.
    if (!m_writer)
        return fw::RCode::type_error;
    IOFWSpeed speed = kFWSpeed400MBit;
    FWAddress address(UInt16(offset >> 32), UInt32(offset), m_base.nodeID);
    // The callback's return value is passed back to the bus as the response code.
    UInt32 response = m_writer(m_refcon, fromNodeID, speed, address, UInt32(len), data, nullptr);
    return static_cast<fw::RCode>(response);
}
