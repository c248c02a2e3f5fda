// krel::sorn::device's direct register access (ohci_read, ohci_write, fwlib, the interface
// look-up) against a simulated mixer.

#include "KitDeviceFixture.h"
#include "RawWireClient.h"

#include <sim/mixer/RegisterLayout.h>
#include <sim/mixer/SornMixer.h>

namespace kit_test {
namespace {

using namespace krel::sorn;

// Byte offset of the nickname register in the simulated mixer, used as a writable area whose
// contents can be read back.
constexpr krel::uint32 kNicknameOffset = sim::layout::global(sim::sorn::GlobalRegister::nickname);

// The fixture provides m_kernel, m_clock and open.
class DirectRegisterAccessTest : public KitDeviceFixture { };

TEST_F(DirectRegisterAccessTest, QuadletsAreHostOrderForCallersAndBigEndianOnTheBus)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open(guid);
    const krel::uint32 values[2] = { 0x01020304, 0xA0B0C0D0 };
    dev->ohci_write(kNicknameOffset, values, 2);

    std::vector<uint8_t> wire;
    // Reads the bytes as the bus holds them: i & ~3 picks the quadlet and 24 - 8 * (i & 3) the
    // byte, most significant first; for i = 5 that is the quadlet at offset 4 shifted by 16,
    // giving 0xB0.
    m_kernel->with_mixer(guid, [&](sim::SornMixer& mixer) {
        for (krel::uint32 i = 0; i < 8; ++i)
            wire.push_back(uint8_t(mixer.registers().quadlet(kNicknameOffset + (i & ~3u)) >> (24 - 8 * (i & 3))));
    });
    EXPECT_EQ(wire, (std::vector<uint8_t> { 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0 }));

    krel::uint32 back[2] = {};
    dev->ohci_read(kNicknameOffset, back, 2);
    EXPECT_EQ(back[0], 0x01020304u);
    EXPECT_EQ(back[1], 0xA0B0C0D0u);
    // Equal counts show each opening made for these transfers was closed.
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), ZelkFireWireLibCallCount("Close"));
}

// The limit is 0x1000 quadlets, 16 KiB.
TEST_F(DirectRegisterAccessTest, WriteLimitIs4096Quadlets)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open(guid);
    std::vector<krel::uint32> block(4097, 0);
    // 16 KiB go out (the register window is smaller, so the device refuses them).
    EXPECT_THROW(dev->ohci_write(0, block.data(), 4096), xptn_device_timeout);
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 1u);
    try {
        // 4097 fails the size check before the library is called, so the Write count stays at 1.
        dev->ohci_write(0, block.data(), 4097);
        FAIL() << "4097 quadlets were accepted";
    } catch (xptn_internal& e) {
        EXPECT_NE(e.function.find(": \"nData32>0x1000\""), std::string::npos) << e.function;
    }
    EXPECT_EQ(ZelkFireWireLibCallCount("Write"), 1u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), ZelkFireWireLibCallCount("Close"));
}

TEST_F(DirectRegisterAccessTest, InterfaceLookUpFailuresRaiseInternal)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    // Made directly rather than through the fixture, so no interface is held until open_interface
    // succeeds.
    device dev;
    try {
        // No device is plugged under guid + 1, so the service look-up fails and its call is named
        // in the text.
        dev.open_interface(guid + 1);
        FAIL() << "a GUID without a service was found";
    } catch (xptn_internal& e) {
        EXPECT_NE(e.function.find("IOServiceGetMatchingService"), std::string::npos) << e.function;
    }
    // Each injection fails the named call once; a failure at either later step also throws
    // xptn_internal.
    ZelkFireWireLibInjectResult("IOCreatePlugInInterfaceForService", kIOReturnNoMemory, 1);
    EXPECT_THROW(dev.open_interface(guid), xptn_internal);
    ZelkFireWireLibInjectResult("QueryInterface", kIOReturnError, 1);
    EXPECT_THROW(dev.open_interface(guid), xptn_internal);
    // Nothing obtained: a transfer is refused without reaching the library.
    krel::uint32 value = 0;
    EXPECT_THROW(dev.ohci_read(0, &value, 1), xptn_internal);
    // No Open was attempted.
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), 0u);
}

TEST_F(DirectRegisterAccessTest, OpenWaitsForAnotherHolderButNotForever)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open(guid);
    fwuser_test::RawWireClient other_process;
    ASSERT_EQ(other_process.open(1, guid), 0);

    // The other holder lets go after 5 retries.
    int sleeps = 0;
    // The hook runs at each retry sleep; on the fifth the other holder closes, so the next Open
    // succeeds.
    m_clock.on_sleep([&](krel::uint64) {
        if (++sleeps == 5)
            other_process.close(1);
    });
    krel::uint32 value = 0;
    EXPECT_NO_THROW(dev->ohci_read(0, &value, 1));
    EXPECT_EQ(sleeps, 5);
    // Five sleeps of 1000 microseconds each, 1 ms per retry.
    EXPECT_EQ(m_clock.slept_microseconds(), 5000u);
    // Without the hook nothing releases the device, so the second part runs to the limit.
    m_clock.on_sleep(nullptr);

    // One that never does: given up after the limit, with xptn_device_access.
    ASSERT_EQ(other_process.open(1, guid), 0);
    const krel::uint64 slept_before = m_clock.slept_microseconds();
    EXPECT_THROW(dev->ohci_read(0, &value, 1), xptn_device_access);
    // The sleeps add up to more than kOpenRetryLimit_ms in microseconds before xptn_device_access
    // is thrown.
    EXPECT_GT(m_clock.slept_microseconds() - slept_before, krel::uint64(fwlib::kOpenRetryLimit_ms) * 1000);
}

TEST_F(DirectRegisterAccessTest, OpenAndTransferFailuresRaiseTheirClasses)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open(guid);
    krel::uint32 value = 0;

    // Read failure and Write failure, of different kinds, both come out as xptn_device_timeout.
    ZelkFireWireLibInjectResult("Read", kIOReturnTimeout, 1);
    try {
        dev->ohci_read(0, &value, 1);
        FAIL() << "a failed read went unnoticed";
    } catch (xptn_device_timeout& e) {
        EXPECT_EQ(e.description, "Device operation timeout");
    }
    ZelkFireWireLibInjectResult("Write", kIOReturnIOError, 1);
    EXPECT_THROW(dev->ohci_write(kNicknameOffset, &value, 1), xptn_device_timeout);

    // Once the device is unplugged, Open itself fails, giving xptn_device_access with the quoted
    // condition "err".
    m_kernel->unplug(guid);
    try {
        dev->ohci_read(0, &value, 1);
        FAIL() << "a device gone from the bus was opened";
    } catch (xptn_device_access& e) {
        EXPECT_NE(e.function.find(": \"err\""), std::string::npos) << e.function;
    }
    // Three Opens: the read, the write and the read that failed.
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), 3u);
    // The failed Open leaves nothing to close; every successful one was closed.
    EXPECT_EQ(ZelkFireWireLibCallCount("Close"), 2u);
}

TEST_F(DirectRegisterAccessTest, TransfersInsideAnOpenScopeShareOneOpening)
{
    const krel::uint64 guid = m_kernel->plug(sim::Product::zelk_i_mixer);
    auto dev = open(guid);
    const krel::uint32 value = 0x11223344;
    krel::uint32 back = 0;
    // Clears the counts left by the fixture's open so only the transfers below count.
    ZelkFireWireLibResetCallCounts();
    {
        device::open_scope scope(*dev);
        dev->ohci_write(kNicknameOffset, &value, 1);
        {
            device::open_scope inner(*dev); // nested: the outer opening serves it
            dev->ohci_read(kNicknameOffset, &back, 1);
        }
        dev->ohci_read(kNicknameOffset, &back, 1);
        EXPECT_EQ(ZelkFireWireLibCallCount("Close"), 0u);
    }
    EXPECT_EQ(back, value);
    // One Open and one Close served all three transfers, nested scope included.
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), 1u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Close"), 1u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Read"), 2u);

    // Outside a scope each transfer opens and closes again.
    dev->ohci_read(kNicknameOffset, &back, 1);
    EXPECT_EQ(ZelkFireWireLibCallCount("Open"), 2u);
    EXPECT_EQ(ZelkFireWireLibCallCount("Close"), 2u);

    // An opening that fails raises from the scope and leaves nothing open.
    ZelkFireWireLibInjectResult("Open", kIOReturnNoDevice, 1);
    // The scope's constructor opens, so the injected failure throws there and no Close follows.
    EXPECT_THROW(device::open_scope failing(*dev), xptn_device_access);
    EXPECT_EQ(ZelkFireWireLibCallCount("Close"), 2u);
}

} // namespace
} // namespace kit_test
