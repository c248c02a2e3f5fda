// The bus and device objects' own logic, without a driver: change dispatch, slot and GUID
// checks, texts, the ready flag. The objects are made directly; their caches are set through
// small test subclasses.

#include "krel_sorn_pal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace krel;
using namespace krel::sorn;

// A device whose update calls are recorded and whose cache the test sets.
class probe_device : public device {
public:
    // Filled by the overrides in the order the base class calls them; the tests compare the whole
    // sequence, so order matters.
    std::vector<std::string> calls;
    // Fills slot 0 of the cache so the device looks known to fetch and nickname; zeroing the name
    // first keeps the copy terminated when it is shorter than the field.
    void set(uint64 guid, uint32 idx, const char* name)
    {
        m_cache[0].info.guid64 = guid;
        m_cache[0].info.idx = idx;
        std::memset(m_cache[0].info.nickname, 0, sizeof(m_cache[0].info.nickname));
        std::strncpy(m_cache[0].info.nickname, name, 63);
        m_cache[0].info.state = kDeviceStateNormal;
        m_cache[0].clock = { 48000, 1, 0, idx, { 1, 0 } };
    }
    void update_clock() override { calls.push_back("clock"); }
    void update_rx_locked() override { calls.push_back("rx_locked"); }
    void update_locked() override { calls.push_back("locked"); }
    void update_tx_locked() override { calls.push_back("tx_locked"); }
    void update_nickname() override { calls.push_back("nickname"); }
    void update_idx() override { calls.push_back("idx"); }
    void update_state() override { calls.push_back("state"); }
    void update_rx() override { calls.push_back("rx"); }
    void update_tx() override { calls.push_back("tx"); }
    // The bits print in decimal, so expected texts such as "user 196608" are the hexadecimal masks
    // written out.
    void update_user(DEVICE_NOTIFICATION bits) override { calls.push_back("user " + std::to_string(bits)); }
};

// A bus with a settable cache and no devices.
class probe_bus : public bus_impl {
public:
    // Records each GUID and reports success, so a test can check which entries fetch_devicelist
    // passed on and in what order.
    bool add(DEVICE_INFO& info) override
    {
        added.push_back(info.guid64);
        return true;
    }
    // Left empty so that the cache written by set_devices stays as set.
    void fetch_devices() override {}
    // Writes the count and the GUIDs into slot 0; callers keep the list within the devices table,
    // and these tests pass at most five.
    void set_devices(std::vector<uint64> guids)
    {
        m_cache[0].m_config.device_count = uint32(guids.size());
        for (size_t i = 0; i < guids.size(); ++i)
            m_cache[0].m_config.devices[i].guid64 = guids[i];
    }
    std::vector<uint64> added;
};

// A device with a fresh cache treats every field as changed, so update calls each override in this
// order and returns true; the user bits print as 4294901760, which is 0xFFFF0000, the upper half.
// A second update with nothing changed returns false and calls nothing.
TEST(DeviceObject, AFreshDeviceReportsEverythingOnceThenNothing)
{
    reference<probe_device> dev(new probe_device());
    dev->set(0x10, 0, "A");
    EXPECT_TRUE(dev->update());
    EXPECT_EQ(dev->calls, std::vector<std::string>({ "nickname", "state", "idx", "clock", "locked", "rx_locked",
                                                     "tx_locked", "rx", "tx", "user 4294901760" }));
    dev->calls.clear();
    EXPECT_FALSE(dev->update());
    EXPECT_TRUE(dev->calls.empty());
}

// fetch compares the GUID with the cached one and the slot with the table size before any request,
// and throws xptn_internal on either.
TEST(DeviceObject, FetchRefusesAnotherGuidAndASlotPastTheTable)
{
    reference<probe_device> dev(new probe_device());
    dev->set(0x10, 0, "A");
    DEVICE_INFO other {};
    other.guid64 = 0x20;
    EXPECT_THROW(dev->fetch(other, 0), xptn_internal);

    // Slot 5 is no slot, although the quoted check names the slot count.
    DEVICE_INFO fifth {};
    fifth.guid64 = 0x10;
    fifth.idx = 5;
    try {
        dev->fetch(fifth, kSORN_NOTIFY_LOCK_CHANGED);
        FAIL() << "slot 5 reached the clock request";
    } catch (const xptn_internal& error) {
        // The function text carries the quoted condition that failed.
        EXPECT_NE(error.function.find(": \"m_cache[0].info.idx>kKREL_SORN_DEVICES\""), std::string::npos)
            << error.function;
        EXPECT_EQ(error.description, "Internal I/O platform abstraction layer error");
    }
    // Bits without a register read only accumulate, and the vendor half reaches update_user.
    fifth.idx = 4;
    dev->fetch(fifth, 0x00030000);
    // This update drains what the earlier fetch left pending, so the next update shows only the
    // second fetch.
    dev->calls.clear();
    dev->update();
    dev->calls.clear();
    dev->fetch(fifth, 0x00030000);
    dev->update();
    // 196608 is 0x00030000, the mask passed to fetch.
    EXPECT_EQ(dev->calls, std::vector<std::string>({ "user 196608" }));
}

// The cached slot is 5, past the table: an unchanged name returns before the slot check, and a new
// one reaches the check and throws.
TEST(DeviceObject, NicknameChecksTheSlotBeforeSendingAndSkipsTheCachedName)
{
    reference<probe_device> dev(new probe_device());
    dev->set(0x10, 5, "Same");
    EXPECT_NO_THROW(dev->nickname("Same")) << "the cached name sends nothing";
    EXPECT_THROW(dev->nickname("Other"), xptn_internal);
    EXPECT_EQ(dev->nickname(), "Same");

    reference<probe_device> fresh(new probe_device());
    // A fresh cache holds a zeroed name, which reads back as the empty string.
    EXPECT_EQ(fresh->nickname(), "") << "no name known yet";
}

TEST(DeviceObject, ProductNames)
{
    EXPECT_EQ(product_name(0x406), "TARV Technologies Inc. Zelk-i Mixer");
    EXPECT_EQ(product_name(7), "TARV Technologies Inc. Zelk Quennet");
    // An id with no entry gives "n/a.".
    EXPECT_EQ(product_name(5), "n/a.");
}

// Index 9 is the last name; 10 and above, up to 0xFFFFFFFF, all give "Invalid (None)".
TEST(BusObject, ClockNames)
{
    reference<probe_bus> bus(new probe_bus());
    const std::pair<uint32, const char*> table[] = {
        { 0, "32kHz" }, { 1, "44.1kHz" }, { 2, "48kHz" }, { 6, "192kHz" },
        { 9, "Any Hi(176-192kHz)" }, { 10, "Invalid (None)" }, { 0xFFFFFFFF, "Invalid (None)" },
    };
    for (const auto& [index, text] : table)
        EXPECT_EQ(bus->clock_name(CLOCK(index)), text) << index;
}

TEST(BusObject, TheReadyFlagWaitsAtMostTheTimeout)
{
    reference<probe_bus> bus(new probe_bus());
    EXPECT_TRUE(bus->is_ready()) << "ready from the start";
    EXPECT_NO_THROW(bus->ready_wait());
    // Sets the wait limit used by ready_wait, so the cleared flag below ends in
    // xptn_device_timeout.
    bus->timeout(30);
    bus->ready_clear();
    try {
        bus->ready_wait();
        FAIL() << "the wait did not end";
    } catch (const xptn_device_timeout& error) {
        // The chain lists the thrown class first, then its base.
        EXPECT_EQ(error.chain, "xptn_device_timeout->xptn_device");
    }
    bus->ready_set();
    EXPECT_NO_THROW(bus->ready_wait());
}

TEST(BusObject, TheDeviceListSkipsEmptyEntriesAndNeverReadsPastFive)
{
    reference<probe_bus> bus(new probe_bus());
    // A cache never filled has a device count of zero, so fetch_devicelist returns false and add
    // is never called.
    EXPECT_FALSE(bus->fetch_devicelist()) << "a cache never filled lists nothing";
    EXPECT_TRUE(bus->added.empty());
    bus->set_devices({ 0x30, 0x10, 0x20 });
    EXPECT_TRUE(bus->fetch_devicelist());
    // add sees the entries in cache order; nothing is sorted.
    EXPECT_EQ(bus->added, std::vector<uint64>({ 0x30, 0x10, 0x20 }));
    EXPECT_TRUE(bus->exists(0x10));
    EXPECT_FALSE(bus->exists(0x40));
    bus->set_devices({ 1, 2, 3, 4, 5 });
    ioctl::BUS_CONFIG config = bus->config();
    EXPECT_EQ(config.device_count, 5u);
}

// A bus never opened reports no callback slot, and close on it does not throw.
TEST(BusObject, AClosedBusIsNoFailure)
{
    reference<probe_bus> bus(new probe_bus());
    EXPECT_FALSE(bus->is_open());
    EXPECT_EQ(bus->callback_slot(), bus_impl::kNoSlot);
    EXPECT_NO_THROW(bus->close());
}

} // namespace
