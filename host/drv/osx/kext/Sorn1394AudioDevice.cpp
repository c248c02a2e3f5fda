// ZelkFireWireAudio: matching, start and end of one mixer's unit, bus-reset messages and the
// synchronous register transactions.

#include "Sorn1394AudioDevice.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOMessage.h>
#include "SornByteOrder.h"
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSString.h>

#include <cstring>
#include <memory>

#include "PWB_DriverLib.h"
#include "SornDriverInterface.h"
#include "SornInterfaceDevice.h"
#include "SornUtils.h"

#define super IOService
OSDefineMetaClassAndStructors(ZelkFireWireAudio, IOService)

namespace {

// Tags every PWB_STD_MSG from this file; the numeric arguments after it (0, 1, 2, ...) tell apart
// the messages that share a category within one method.
constexpr uint32_t kFile = kPWBFileSorn1394AudioDevice;
// Handed to setTimeout, which counts microseconds, so each register transaction waits at most one
// second.
constexpr uint32_t kTransactionTimeoutUS = 1000000;
// 25 seconds in nanoseconds; start turns it into whole seconds (25,000,000,000 / 1,000,000,000 =
// 25) with a zero nanosecond field for waitForService.
constexpr uint64_t kDriverWaitNs = 25ULL * 1000 * 1000 * 1000;

// Copies at most 63 bytes and always ends with a NUL, so an 80-character name keeps its first 63
// characters; strnlen stops the scan there too.
void CopyName(char (&dest)[64], const char* source)
{
    size_t n = strnlen(source, sizeof(dest) - 1);
    std::memcpy(dest, source, n);
    dest[n] = '\0';
}

// The driver object, when it exists and holds this unit's slot.
ZelkFireWire* Driver()
{
    return gpZelkFireWire.load();
}

} // namespace

// Two tests on the GUID: its class byte must equal kGuidClass, then the product field picks one of
// two names. Any other value gives null, which probe treats as an unsupported device.
const char* ZelkFireWireAudio::SupportedDeviceName(uint64_t guid)
{
    if (((guid >> kGuidClassShift) & 0xFF) != kGuidClass)
        return nullptr;
    switch ((guid >> kGuidProductShift) & kGuidProductMask) {
    case 6:
        return "TARV Technologies Inc. Zelk-i Mixer";
    case 7:
        return "TARV Technologies Inc. Zelk Quennet";
    default:
        return nullptr;
    }
}

// The trace connection is opened before anything can fail, and free closes it after super::free.
// The fields start in the no-slot, no-unit state so that stop and message do nothing to the driver
// until start succeeds.
bool ZelkFireWireAudio::init(OSDictionary* properties)
{
    krel::PWB_OpenConnection();
    PWB_STD_MSG(kPWBCatTrace, kFile, krel::sorn::kDriverVersion, 0, 0, 0);
    if (!super::init(properties))
        return false;
    m_slot = ZelkFireWire::kNoSlot;
    m_unit = nullptr;
    m_hostControllerGuid = 0;
    m_terminating = false;
    return true;
}

void ZelkFireWireAudio::free()
{
    PWB_STD_MSG(kPWBCatTrace, kFile, 0, 0, 0, 0);
    super::free();
    krel::PWB_CloseConnection();
}

// Declines the match (null) when the provider has no numeric GUID property or the GUID names no
// supported product; otherwise it keeps this object for start.
IOService* ZelkFireWireAudio::probe(IOService* provider, SInt32*)
{
    OSNumber* number = provider ? OSDynamicCast(OSNumber, provider->getProperty("GUID")) : nullptr;
    if (!number) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
        return nullptr;
    }
    const uint64_t guid = number->unsigned64BitValue();
    const char* name = SupportedDeviceName(guid);
    if (!name) {
        PWB_STD_MSG(kPWBCatWarning, kFile, static_cast<int64_t>(guid), 0, 0, 0);
        IOLog("ZelkFireWireAudio: unsupported device guid:%llx connected.\n", static_cast<unsigned long long>(guid));
        return nullptr;
    }
    IOLog("ZelkFireWireAudio: %s guid:%llx connected.\n", name, static_cast<unsigned long long>(guid));
    return this;
}

// Order matters: default names first, then product info overrides them, then the host GUID, then
// up to 25 seconds' wait for the ZelkFireWire service. The driver gets this unit on its own work
// loop, and only once a slot is held does registerService publish the unit.
bool ZelkFireWireAudio::start(IOService* provider)
{
    if (!super::start(provider)) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
        return false;
    }
    // willTerminate sets this flag, so it is cleared here for a fresh start.
    m_terminating = false;
    m_unit = OSDynamicCast(IOFireWireUnit, provider);
    if (!m_unit) {
        PWB_STD_MSG(kPWBCatError, kFile, 1, 0, 0, 0);
        return false;
    }

    m_hostControllerGuid = 0;
    CopyName(m_productName, "SORN EVM");
    CopyName(m_manufacturer, "ZE Duvoduzezado");
    CopyName(m_shortName, "SORN");
    ReadProductInfo();
    ReadHostControllerGUID();

    mach_timespec_t limit = {static_cast<unsigned int>(kDriverWaitNs / 1000000000ULL), 0};
    if (!waitForService(serviceMatching("ZelkFireWire"), &limit)) {
        PWB_STD_MSG(kPWBCatError, kFile, 2, 0, 0, 0);
        return false;
    }
    ZelkFireWire* driver = Driver();
    if (!driver) {
        PWB_STD_MSG(kPWBCatError, kFile, 3, 0, 0, 0);
        return false;
    }
    // runAction serialises StartDevAction with the driver's other actions; it receives this unit
    // and writes the assigned slot through &m_slot.
    IOReturn result = driver->getWorkLoop()->runAction(ZelkFireWire::StartDevAction, driver, this, &m_slot);
    if (result != kIOReturnSuccess) {
        PWB_STD_MSG(kPWBCatError, kFile, 4, result, 0, 0);
        // Reset so that stop sees no slot and does not ask the driver to remove one.
        m_slot = ZelkFireWire::kNoSlot;
        return false;
    }
    registerService();
    return true;
}

// Each of the three keys is optional; a missing dictionary or key leaves the default set in start.
void ZelkFireWireAudio::ReadProductInfo()
{
    OSDictionary* info = OSDynamicCast(OSDictionary, getProperty("ProductInfo"));
    if (!info)
        return;
    if (OSString* s = OSDynamicCast(OSString, info->getObject("Product Name")))
        CopyName(m_productName, s->getCStringNoCopy());
    if (OSString* s = OSDynamicCast(OSString, info->getObject("Short Name")))
        CopyName(m_shortName, s->getCStringNoCopy());
    if (OSString* s = OSDynamicCast(OSString, info->getObject("Manufacturer")))
        CopyName(m_manufacturer, s->getCStringNoCopy());
}

// The controller is three parents up (unit, device, controller); its first child is the
// host's own node, which carries the controller's GUID.
void ZelkFireWireAudio::ReadHostControllerGUID()
{
    IORegistryEntry* entry = this;
    for (int up = 0; up < 3 && entry; ++up)
        entry = entry->getParentEntry(gIOServicePlane);
    if (!entry) {
        PWB_STD_MSG(kPWBCatError, kFile, 5, 0, 0, 0);
        return;
    }
    // If the controller has no child or the child has no numeric GUID, m_hostControllerGuid stays
    // 0 as set in start.
    IORegistryEntry* local = entry->getChildEntry(gIOServicePlane);
    OSNumber* guid = local ? OSDynamicCast(OSNumber, local->getProperty("GUID")) : nullptr;
    if (!guid) {
        PWB_STD_MSG(kPWBCatError, kFile, 6, 0, 0, 0);
        return;
    }
    m_hostControllerGuid = guid->unsigned64BitValue();
}

// The slot goes to RemoveDevAction as a pointer-sized integer; clearing it afterwards makes a
// second stop log rather than remove twice. super::stop runs on every path.
void ZelkFireWireAudio::stop(IOService* provider)
{
    if (m_slot == ZelkFireWire::kNoSlot) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
    } else if (ZelkFireWire* driver = Driver()) {
        driver->getWorkLoop()->runAction(ZelkFireWire::RemoveDevAction, driver,
                                         reinterpret_cast<void*>(static_cast<uintptr_t>(m_slot)));
        m_slot = ZelkFireWire::kNoSlot;
    } else {
        PWB_STD_MSG(kPWBCatError, kFile, 1, 0, 0, 0);
    }
    super::stop(provider);
}

bool ZelkFireWireAudio::willTerminate(IOService* provider, IOOptionBits options)
{
    m_terminating = true; // every later register access fails at once
    return super::willTerminate(provider, options);
}

void ZelkFireWireAudio::detach(IOService* provider)
{
    PWB_STD_MSG(kPWBCatTrace, kFile, 0, 0, 0, 0);
    super::detach(provider);
}

// On resume, a unit that holds a slot (m_slot below kNoSlot) makes the driver run BusResetAction
// on its work loop; suspend and other messages are only traced. Every message is still passed on
// to super.
IOReturn ZelkFireWireAudio::message(UInt32 type, IOService* provider, void* argument)
{
    if (type == kIOMessageServiceIsResumed) {
        ZelkFireWire* driver = Driver();
        if (driver && m_slot < ZelkFireWire::kNoSlot)
            driver->getWorkLoop()->runAction(ZelkFireWire::BusResetAction, driver);
    } else if (type == kIOMessageServiceIsSuspended) {
        PWB_STD_MSG(kPWBCatTrace, kFile, type, 0, 0, 0);
    } else {
        PWB_STD_MSG(kPWBCatDetail, kFile, type, 0, 0, 0);
    }
    return super::message(type, provider, argument);
}

// ---------------------------------------------------------------------------------------------
// Register transactions (called on the driver's work loop; they block)

bool ZelkFireWireAudio::CanTransfer() const
{
    // The terminating check comes first so that accesses after willTerminate fail with a warning
    // rather than an error.
    if (m_terminating.load()) {
        PWB_STD_MSG(kPWBCatWarning, kFile, 0, 0, 0, 0);
        return false;
    }
    if (!Driver() || !m_unit) {
        PWB_STD_MSG(kPWBCatError, kFile, 0, 0, 0, 0);
        return false;
    }
    return true;
}

FWAddress ZelkFireWireAudio::DeviceAddress(uint16_t addressHi, uint32_t addressLo) const
{
    // The node number comes from the driver's record for this slot; without a driver or slot it
    // stays 0.
    uint16_t node = 0;
    if (ZelkFireWire* driver = Driver(); driver && m_slot < ZelkFireWire::kNoSlot)
        node = driver->DeviceRecord(m_slot).node_number;
    return FWAddress(addressHi, addressLo, node);
}

bool ZelkFireWireAudio::AsyncRead(uint32_t length, void* buffer, uint16_t addressHi, uint32_t addressLo)
{
    if (!CanTransfer())
        return false;
    // Wraps the caller's buffer directly, so the reply lands in it and is byte-swapped in place,
    // but only after a successful submit, which blocks until completion or timeout.
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(buffer, length, kIODirectionInOut);
    if (!memory)
        return false;
    bool ok = false;
    IOFWReadCommand* command = m_unit->createReadCommand(DeviceAddress(addressHi, addressLo), memory, nullptr, nullptr, false);
    if (command) {
        command->setTimeout(kTransactionTimeoutUS);
        IOReturn result = command->submit();
        if (result != kIOReturnSuccess) {
            PWB_STD_MSG(kPWBCatError, kFile, result, addressLo, length, 0);
        } else {
            krel::sorn::SwapBuffer(buffer, length); // the bus is big-endian
            ok = true;
        }
        command->release();
    }
    memory->release();
    return ok;
}

bool ZelkFireWireAudio::AsyncWrite(uint32_t length, const void* buffer, uint16_t addressHi, uint32_t addressLo)
{
    // Swaps into a private copy so the caller's buffer stays in host order; a zero length still
    // allocates four bytes so that new never gets a size of zero. The unique_ptr frees the copy on
    // every return.
    std::unique_ptr<uint8_t[]> wire(new (std::nothrow) uint8_t[length ? length : 4]);
    if (!wire)
        return false;
    krel::sorn::CopySwappedBuffer(wire.get(), buffer, length);
    if (!CanTransfer())
        return false;
    IOMemoryDescriptor* memory = IOMemoryDescriptor::withAddress(wire.get(), length, kIODirectionInOut);
    if (!memory)
        return false;
    bool ok = false;
    IOFWWriteCommand* command = m_unit->createWriteCommand(DeviceAddress(addressHi, addressLo), memory, nullptr, nullptr, false);
    if (command) {
        command->setTimeout(kTransactionTimeoutUS);
        IOReturn result = command->submit();
        if (result != kIOReturnSuccess)
            PWB_STD_MSG(kPWBCatError, kFile, result, addressLo, length, 1);
        ok = result == kIOReturnSuccess;
        command->release();
    }
    memory->release();
    return ok;
}

// A 64-bit lock transaction made of two quadlets. Success means the transaction completed; whether
// the swap took place shows only by comparing *oldValue with compareValue.
bool ZelkFireWireAudio::AsyncCompareSwap(uint64_t compareValue, uint64_t newValue, uint16_t addressHi,
                                         uint32_t addressLo, uint64_t* oldValue)
{
    if (!CanTransfer())
        return false;
    // Each value as two big-endian quadlets, high first.
    UInt32 compare[2] = {SornHostToBig32(static_cast<UInt32>(compareValue >> 32)),
                         SornHostToBig32(static_cast<UInt32>(compareValue))};
    UInt32 swap[2] = {SornHostToBig32(static_cast<UInt32>(newValue >> 32)),
                      SornHostToBig32(static_cast<UInt32>(newValue))};
    IOFWCompareAndSwapCommand* command =
        m_unit->createCompareAndSwapCommand(DeviceAddress(addressHi, addressLo), compare, swap, 2, nullptr, nullptr, false);
    if (!command)
        return false;
    command->setTimeout(kTransactionTimeoutUS);
    IOReturn result = command->submit();
    bool ok = result == kIOReturnSuccess;
    if (!ok) {
        PWB_STD_MSG(kPWBCatError, kFile, result, addressLo, 8, 2);
    } else if (oldValue) {
        UInt32 old[2] = {};
        // Rebuilt high quadlet first: old quadlets 0x00000001 and 0x00000002 give
        // 0x0000000100000002.
        command->locked(old);
        *oldValue = (uint64_t(SornBigToHost32(old[0])) << 32) | SornBigToHost32(old[1]);
    }
    command->release();
    return ok;
}
