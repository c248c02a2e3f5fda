// The user-side FireWire library: plug-in interfaces of "IOFireWireDevice" services and the
// device interface v8, against simulated mixers through the kernel host's handler.

#include "RawWireClient.h"
#include "SimulatedKernel.h"

#include <IOKit/IOCFPlugIn.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/firewire/IOFireWireLib.h>
#include <IOKit/firewire/ZelkFireWireLibTesting.h>
#include <sim/mixer/RegisterLayout.h>
#include <sim/mixer/SornMixer.h>

#include <gtest/gtest.h>

#include <cstring>

namespace fwuser_test {
namespace {

// Offset of the nickname register in the mixer's global register layout. Tests write it and read
// it back.
constexpr uint32_t kNicknameOffset = sim::layout::global(sim::sorn::GlobalRegister::nickname);

// Builds an IOFireWireDevice matching dictionary keyed by GUID. IOServiceGetMatchingService
// consumes the dictionary, so only the number is released here, once the dictionary has retained
// it. It returns IO_OBJECT_NULL when nothing matches.
io_service_t find_device(uint64_t guid)
{
    CFMutableDictionaryRef matching = IOServiceMatching("IOFireWireDevice");
    // CFNumber has no unsigned 64-bit type. The GUID is stored as its signed twin, keeping every
    // bit.
    SInt64 value = SInt64(guid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFDictionarySetValue(matching, CFSTR("GUID"), number);
    CFRelease(number);
    return IOServiceGetMatchingService(kIOMasterPortDefault, matching);
}

// The device interface of the device with `guid`, obtained as the kit does; null on failure.
IOFireWireLibDeviceRef device_interface(uint64_t guid)
{
    io_service_t service = find_device(guid);
    if (!service)
        return nullptr;
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    kern_return_t err = IOCreatePlugInInterfaceForService(service, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID,
                                                          &plugin, &score);
    // The service is no longer needed once the plug-in exists.
    IOObjectRelease(service);
    if (err != KERN_SUCCESS)
        return nullptr;
    IOFireWireLibDeviceRef device = nullptr;
    HRESULT result = (*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOFireWireDeviceInterfaceID_v8),
                                               reinterpret_cast<LPVOID*>(&device));
    // QueryInterface adds a reference to the device interface, so the plug-in can be destroyed
    // here. The caller owns the interface and must Release it.
    IODestroyPlugInInterface(plugin);
    return result == S_OK ? device : nullptr;
}

// The register offset is ORed into the low part of 0xE0000000, so offset 0x34 gives
// 0xFFFF:E0000034.
FWAddress register_address(uint32_t offset) { return FWAddress(0xFFFF, 0xE0000000 | offset); }

class FireWireLibTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        m_kernel = SimulatedKernel::start(error);
        ASSERT_TRUE(m_kernel) << error;
        // The library keeps injected results and call counts between tests. Clearing them makes
        // the counts in InjectedResultsAndCallCounts start from zero.
        ZelkFireWireLibClearInjections();
        ZelkFireWireLibResetCallCounts();
    }
    void TearDown() override
    {
        // Every kept interface is released while the simulated kernel still runs. The kernel is
        // torn down afterwards.
        for (IOFireWireLibDeviceRef device : m_devices)
            (*device)->Release(device);
        m_kernel.reset();
    }

    // Records non-null interfaces so TearDown releases them even when an assertion ends the test
    // early. A null result passes through for the test's own check.
    IOFireWireLibDeviceRef keep(IOFireWireLibDeviceRef device)
    {
        if (device)
            m_devices.push_back(device);
        return device;
    }

    std::unique_ptr<SimulatedKernel> m_kernel;
    std::vector<IOFireWireLibDeviceRef> m_devices;
};

TEST_F(FireWireLibTest, RegisterRoundTripKeepsBusByteOrder)
{
    const uint64_t guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    IOFireWireLibDeviceRef device = keep(device_interface(guid));
    ASSERT_NE(device, nullptr);
    EXPECT_NE((*device)->GetDevice(device), IO_OBJECT_NULL);
    ASSERT_EQ((*device)->Open(device), kIOReturnSuccess);

    // Wire bytes travel unchanged: the device's quadlet is big-endian 0x01020304.
    const uint8_t wire[4] = { 0x01, 0x02, 0x03, 0x04 };
    FWAddress address = register_address(kNicknameOffset);
    UInt32 size = 4;
    // size goes in as the byte count and comes back as the count transferred.
    ASSERT_EQ((*device)->Write(device, (*device)->GetDevice(device), &address, wire, &size, kFWDontFailOnReset, 0),
              kIOReturnSuccess);
    EXPECT_EQ(size, 4u);
    uint32_t seen = 0;
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) { seen = mixer.registers().quadlet(kNicknameOffset); });
    // The register holds 0x01020304 as a number. The wire bytes were stored in bus order,
    // unchanged by the host's byte order.
    EXPECT_EQ(seen, 0x01020304u);

    uint8_t back[4] = {};
    size = 4;
    ASSERT_EQ((*device)->Read(device, 0, &address, back, &size, kFWDontFailOnReset, 0), kIOReturnSuccess);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(back, wire, 4), 0);
    (*device)->Close(device);
}

TEST_F(FireWireLibTest, OpenIsExclusiveAcrossInterfacesAndProcesses)
{
    const uint64_t guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    IOFireWireLibDeviceRef first = keep(device_interface(guid));
    IOFireWireLibDeviceRef second = keep(device_interface(guid));
    ASSERT_TRUE(first && second);
    RawWireClient other_process;
    ASSERT_TRUE(other_process.connected());

    ASSERT_EQ((*first)->Open(first), kIOReturnSuccess);
    // A second interface in the same process is refused, just as another process is on the next
    // line.
    EXPECT_EQ((*second)->Open(second), kIOReturnExclusiveAccess);
    EXPECT_EQ(other_process.open(1, guid), int32_t(0xE00002C5));
    EXPECT_TRUE(m_kernel->is_held(guid));

    (*first)->Close(first);
    EXPECT_FALSE(m_kernel->is_held(guid));
    EXPECT_EQ(other_process.open(1, guid), 0);
    // The other process took the device after the first interface closed, so the first is now
    // refused.
    EXPECT_EQ((*first)->Open(first), kIOReturnExclusiveAccess);

    // A process that ends gives its devices back.
    other_process.disconnect();
    // The host frees a closed connection's devices after the fact, so the test polls until the
    // hold is gone.
    ASSERT_TRUE(wait_until([&] { return !m_kernel->is_held(guid); }));
    EXPECT_EQ((*first)->Open(first), kIOReturnSuccess);
    (*first)->Close(first);
}

TEST_F(FireWireLibTest, TransfersNeedAnOpenInterface)
{
    const uint64_t guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    IOFireWireLibDeviceRef device = keep(device_interface(guid));
    ASSERT_NE(device, nullptr);
    FWAddress address = register_address(0);
    uint32_t value = 0;
    UInt32 size = 4;
    EXPECT_EQ((*device)->Read(device, 0, &address, &value, &size, kFWDontFailOnReset, 0), kIOReturnNotOpen);
    size = 4;
    EXPECT_EQ((*device)->Write(device, 0, &address, &value, &size, kFWDontFailOnReset, 0), kIOReturnNotOpen);
    // The device is still not open, yet a null buffer gives kIOReturnBadArgument, so arguments are
    // checked before the open state.
    EXPECT_EQ((*device)->Read(device, 0, &address, nullptr, &size, kFWDontFailOnReset, 0), kIOReturnBadArgument);
}

TEST_F(FireWireLibTest, FailedTransactionsAnswerTheirResult)
{
    const uint64_t guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    IOFireWireLibDeviceRef device = keep(device_interface(guid));
    ASSERT_NE(device, nullptr);
    ASSERT_EQ((*device)->Open(device), kIOReturnSuccess);
    FWAddress address = register_address(0);
    uint32_t value = 0;
    UInt32 size = 4;

    fw::FaultKnobs knobs;
    // Only the next transaction fails, answered with a type_error response code. The library
    // reports it as kIOReturnIOError and sets size to 0.
    knobs.fail_count = 1;
    knobs.fail_rcode = fw::RCode::type_error;
    m_kernel->set_faults(guid, knobs);
    EXPECT_EQ((*device)->Read(device, 0, &address, &value, &size, kFWDontFailOnReset, 0), kIOReturnIOError);
    EXPECT_EQ(size, 0u);

    // A device that does not answer: the bus's 1 s limit ends the transfer.
    knobs = {};
    // Knobs are reset first so the type_error setting doesn't carry over. Then exactly one request
    // is dropped.
    knobs.lost_request_count = 1;
    m_kernel->set_faults(guid, knobs);
    size = 4;
    EXPECT_EQ((*device)->Read(device, 0, &address, &value, &size, kFWDontFailOnReset, 0), kIOReturnTimeout);

    // Past the windows the device answers with an error; inside them it reads.
    FWAddress outside = register_address(0x300000);
    size = 4;
    EXPECT_EQ((*device)->Read(device, 0, &outside, &value, &size, kFWDontFailOnReset, 0), kIOReturnIOError);
    size = 4;
    // Both faults are used up, so a read inside the windows succeeds again.
    EXPECT_EQ((*device)->Read(device, 0, &address, &value, &size, kFWDontFailOnReset, 0), kIOReturnSuccess);

    m_kernel->unplug(guid);
    size = 4;
    // After unplugging, the still-open interface gets kIOReturnNoDevice. Close is still called on
    // it afterwards.
    EXPECT_EQ((*device)->Read(device, 0, &address, &value, &size, kFWDontFailOnReset, 0), kIOReturnNoDevice);
    (*device)->Close(device);
}

TEST_F(FireWireLibTest, PlugInRefusesWhatItDoesNotServe)
{
    const uint64_t guid = m_kernel->plug(sim::Product::zelk_quennet);
    io_service_t service = find_device(guid);
    ASSERT_NE(service, IO_OBJECT_NULL);
    IOCFPlugInInterface** plugin = nullptr;
    SInt32 score = 0;
    // Only kIOFireWireLibTypeID is served as a plug-in type. Any other type ID is unsupported, and
    // a null service is a bad argument.
    EXPECT_EQ(IOCreatePlugInInterfaceForService(service, kIOCFPlugInInterfaceID, kIOCFPlugInInterfaceID, &plugin,
                                                &score),
              kIOReturnUnsupported);
    EXPECT_EQ(IOCreatePlugInInterfaceForService(0, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID, &plugin, &score),
              kIOReturnBadArgument);
    ASSERT_EQ(IOCreatePlugInInterfaceForService(service, kIOFireWireLibTypeID, kIOCFPlugInInterfaceID, &plugin,
                                                &score),
              KERN_SUCCESS);
    IOObjectRelease(service);
    LPVOID other = nullptr;
    // The plug-in type ID is not an interface the plug-in answers. The out pointer is left null.
    EXPECT_EQ((*plugin)->QueryInterface(plugin, CFUUIDGetUUIDBytes(kIOFireWireLibTypeID), &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(IODestroyPlugInInterface(plugin), kIOReturnSuccess);

    // No device with this GUID on the bus: nothing matches.
    EXPECT_EQ(find_device(guid + 1), IO_OBJECT_NULL);
}

TEST_F(FireWireLibTest, InjectedResultsAndCallCounts)
{
    const uint64_t guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    IOFireWireLibDeviceRef device = keep(device_interface(guid));
    ASSERT_NE(device, nullptr);
    // The next two Open calls return the injected result and the third goes through. Injected
    // calls are still counted, so the count is 3.
    ZelkFireWireLibInjectResult("Open", kIOReturnExclusiveAccess, 2);
    EXPECT_EQ((*device)->Open(device), kIOReturnExclusiveAccess);
    EXPECT_EQ((*device)->Open(device), kIOReturnExclusiveAccess);
    EXPECT_EQ((*device)->Open(device), kIOReturnSuccess);
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), 3u);
    (*device)->Close(device);
    EXPECT_EQ(ZelkFireWireLibCallCount("Close"), 1u);
}

} // namespace
} // namespace fwuser_test
