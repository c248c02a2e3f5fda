// How a simulated mixer answers the bus: ownership, clock acceptance and lock, notifications,
// host-written registers and the limits of its address space.

#include "FakeBusPort.h"
#include "WireAccess.h"

#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/TextPacking.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sim::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The owner value that means no owner; a claim must compare against it.
constexpr uint64_t kOwnerNone = 0xFFFF000000000000;
// The high 16 bits are the node and the low 48 bits the address that notifications go to, as the
// acceptance write to node 0xFFC0 at 0xFFFFF0000000 shows.
constexpr uint64_t kOurOwner = 0xFFC0FFFFF0000000; // node 0xFFC0, address 0xFFFF_F000_0000
// The 64-bit owner register sits at byte 0x28 of the register window at 0xFFFFE0000000; reads see
// it as two quadlets at 0x28.
constexpr uint64_t kOwnerRegister = 0xFFFFE0000028;
constexpr uint32_t kClockSelect = 0x74;
// The nickname spans 16 quadlets, from 0x34 up to 0x74, where clock select starts.
constexpr uint32_t kNickname = 0x34;
// Nanoseconds per millisecond, for advance_to and the at_ns time stamps.
constexpr uint64_t kMs = 1000000;

class SornMixerBehaviour : public ::testing::Test {
protected:
    void plug(const MixerKnobs& knobs = {}, Product product = Product::zelk_i_mixer)
    {
        mixer = make_mixer(product, 7, knobs);
        mixer->attached(port);
    }

    // The ASSERTs here only return from claim on failure; the calling test runs on.
    void claim()
    {
        uint64_t old_value = 0;
        ASSERT_EQ(mixer->compare_swap64(kHostNodeId, kOwnerRegister, kOwnerNone, kOurOwner, old_value),
                  fw::RCode::complete);
        ASSERT_EQ(old_value, kOwnerNone);
    }

    fw::RCode select_clock(uint32_t value) { return write_quadlets(*mixer, kClockSelect, {value}); }

    FakeBusPort port;
    std::unique_ptr<SornMixer> mixer;
};

// --- Ownership ---

TEST_F(SornMixerBehaviour, CompareSwapSwapsOnlyOnMatchAndAlwaysReturnsOld)
{
    plug();
    claim();
    EXPECT_EQ(mixer->owner(), kOurOwner);

    // A second host tries to claim it from "no owner": refused, the old value tells who owns it.
    uint64_t old_value = 0;
    // The swap is refused, but the request still completes and the old value names the owner.
    EXPECT_EQ(mixer->compare_swap64(0xFFC2, kOwnerRegister, kOwnerNone, 0xFFC2FFFFF0000000, old_value),
              fw::RCode::complete);
    EXPECT_EQ(old_value, kOurOwner);
    EXPECT_EQ(mixer->owner(), kOurOwner);
    // The 64-bit owner reads as two quadlets, high half first.
    EXPECT_THAT(read_quadlets(*mixer, 0x28, 2), ElementsAre(0xFFC0FFFF, 0xF0000000));

    // The owner releases it by swapping back.
    EXPECT_EQ(mixer->compare_swap64(kHostNodeId, kOwnerRegister, kOurOwner, kOwnerNone, old_value),
              fw::RCode::complete);
    EXPECT_EQ(old_value, kOurOwner);
    EXPECT_EQ(mixer->owner(), kOwnerNone);
}

TEST_F(SornMixerBehaviour, OwnerOnlyTakesLocksAndOnlyLocks)
{
    plug();
    uint64_t old_value = 0;
    // 0x30, 8 bytes past the owner, is a register that takes no lock, so the result is type_error.
    // Past the window the result is address_error.
    EXPECT_EQ(mixer->compare_swap64(kHostNodeId, kOwnerRegister + 8, 0, 1, old_value), fw::RCode::type_error);
    EXPECT_EQ(mixer->compare_swap64(kHostNodeId, 0xFFFFE0001000, 0, 1, old_value), fw::RCode::address_error);
    // A plain write cannot take the owner register.
    EXPECT_EQ(write_quadlets(*mixer, 0x28, {0xFFC0FFFF, 0xF0000000}), fw::RCode::type_error);
    EXPECT_EQ(mixer->owner(), kOwnerNone);
}

TEST_F(SornMixerBehaviour, BusResetFreesTheOwner)
{
    plug();
    claim();
    // A bus reset of generation 2 clears the owner.
    mixer->bus_reset(2);
    EXPECT_EQ(mixer->owner(), kOwnerNone);
    claim(); // the host claims it again with its new address
}

TEST_F(SornMixerBehaviour, AnotherHostKeepsItAcrossBusResets)
{
    MixerKnobs knobs;
    knobs.owned_by_other_host = true;
    plug(knobs);
    for (uint32_t generation : {1u, 2u}) {
        uint64_t old_value = 0;
        // With the knob, every claim sees kOtherHostOwner, and that owner survives each bus reset.
        EXPECT_EQ(mixer->compare_swap64(kHostNodeId, kOwnerRegister, kOwnerNone, kOurOwner, old_value),
                  fw::RCode::complete);
        EXPECT_EQ(old_value, kOtherHostOwner);
        EXPECT_EQ(mixer->owner(), kOtherHostOwner);
        mixer->bus_reset(generation);
    }
}

// --- Clock select, acceptance and lock ---

TEST_F(SornMixerBehaviour, ClockChangeIsAcceptedThenLockedInThatOrder)
{
    MixerKnobs knobs;
    knobs.accept_delay_ms = 5;
    knobs.lock_delay_ms = 20;
    plug(knobs);
    claim();
    std::vector<bool> locked_at_send;
    // Records whether the mixer is locked at the moment each notification goes out.
    port.on_write = [&](const FakeBusPort::Write&) { locked_at_send.push_back(mixer->locked()); };

    ASSERT_EQ(select_clock(0x0000010C), fw::RCode::complete); // 44.1 kHz, internal
    EXPECT_FALSE(mixer->locked()) << "a new clock drops the lock at once";
    // 0x7C reads the lock status, 0 while unlocked.
    EXPECT_EQ(read_quadlet(*mixer, 0x7C), 0u);
    EXPECT_EQ(mixer->sample_rate_hz(), 44100u);
    EXPECT_EQ(mixer->clock_select(), 0x0000010Cu);

    // The acceptance is sent at 5 ms and not a nanosecond earlier.
    port.advance_to(5 * kMs - 1);
    EXPECT_THAT(port.writes, IsEmpty());
    port.advance_to(5 * kMs);
    ASSERT_EQ(port.writes.size(), 1u);
    // Node and address come from the owner value, and the quadlet goes out high byte first.
    EXPECT_EQ(port.writes[0].node_id, 0xFFC0);
    EXPECT_EQ(port.writes[0].offset, 0xFFFFF0000000u);
    EXPECT_THAT(port.writes[0].data, ElementsAre(0x00, 0x00, 0x00, 0x20));
    EXPECT_FALSE(mixer->locked());

    // The lock comes at 5 + 20 = 25 ms, because the lock delay counts from the acceptance.
    port.advance_to(25 * kMs - 1);
    EXPECT_EQ(port.writes.size(), 1u);
    port.advance_to(25 * kMs);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u, 0x10u));
    EXPECT_EQ(port.writes[1].at_ns, 25 * kMs);
    EXPECT_THAT(locked_at_send, ElementsAre(false, true)) << "the lock bit is set before 0x10 goes out";
    EXPECT_EQ(read_quadlet(*mixer, 0x7C), 1u);
    EXPECT_EQ(read_quadlet(*mixer, 0x30), 0x10u) << "notification register holds the last bits sent";

    port.advance_ms(5000);
    EXPECT_EQ(port.writes.size(), 2u) << "nothing more without a new write";
}

TEST_F(SornMixerBehaviour, EveryWriteIsAcceptedEvenWithoutAChange)
{
    plug();
    claim();
    // Writing the power-on clock keeps the lock, so only 0x20 is sent and never 0x10.
    ASSERT_EQ(select_clock(0x0000020C), fw::RCode::complete); // the power-on value
    EXPECT_TRUE(mixer->locked()) << "same clock, lock kept";
    port.advance_ms(10);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u));
    ASSERT_EQ(select_clock(0x0000020C), fw::RCode::complete);
    port.advance_ms(10);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u, 0x20u));
    // Both acceptances appear in the notification log.
    EXPECT_EQ(mixer->notifications().size(), 2u);
}

TEST_F(SornMixerBehaviour, ClockChangeWithNoDelaysStillKeepsTheOrder)
{
    plug();
    claim();
    ASSERT_EQ(select_clock(0x00000408), fw::RCode::complete); // 96 kHz, ARX 1
    EXPECT_THAT(port.writes, IsEmpty()) << "notifications never go out inside the write";
    // Actions due at time 0 run only when the port clock is advanced, even to 0.
    port.advance_to(0);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u, 0x10u));
    EXPECT_TRUE(mixer->locked());
    EXPECT_EQ(mixer->sample_rate_hz(), 96000u);
    EXPECT_EQ(read_quadlet(*mixer, 0x80), 1u << 8) << "extended status: locked to ARX 1";
}

TEST_F(SornMixerBehaviour, SecondChangeBeforeLockLocksOnceToTheNewClock)
{
    MixerKnobs knobs;
    knobs.accept_delay_ms = 10;
    knobs.lock_delay_ms = 100;
    plug(knobs);
    claim();
    ASSERT_EQ(select_clock(0x0000010C), fw::RCode::complete);
    port.advance_ms(50); // accepted at 10 ms; lock would come at 110 ms
    // The second change comes at 50 ms: it is accepted at 60 ms and locks at 60 + 100 = 160 ms.
    ASSERT_EQ(select_clock(0x0000060C), fw::RCode::complete); // 192 kHz at 50 ms
    port.advance_to(159 * kMs);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u, 0x20u)) << "the first clock's lock is abandoned";
    EXPECT_FALSE(mixer->locked());
    port.advance_to(160 * kMs);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u, 0x20u, 0x10u));
    EXPECT_EQ(mixer->sample_rate_hz(), 192000u);
}

TEST_F(SornMixerBehaviour, WhenItCannotLock)
{
    struct Case {
        const char* name;
        bool never_locks;
        uint32_t clock_select;
    };
    const Case cases[] = {
        {"never_locks knob", true, 0x0000010C},
        {"source the chip lacks (TDIF)", false, 0x00000106},
        {"clock index past the table", false, 0x0000070C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own port and mixer (serial 1), so writes do not add up across cases.
        FakeBusPort case_port;
        MixerKnobs knobs;
        knobs.never_locks = c.never_locks;
        auto case_mixer = make_mixer(Product::zelk_i_mixer, 1, knobs);
        case_mixer->attached(case_port);
        uint64_t old_value = 0;
        // The result is not checked; the claim only gives the acceptance an address.
        case_mixer->compare_swap64(kHostNodeId, kOwnerRegister, kOwnerNone, kOurOwner, old_value);
        ASSERT_EQ(write_quadlets(*case_mixer, kClockSelect, {c.clock_select}), fw::RCode::complete);
        case_port.advance_ms(5000);
        // Only the acceptance goes out, never 0x10.
        EXPECT_THAT(case_port.written_quadlets(), ElementsAre(0x20u));
        EXPECT_FALSE(case_mixer->locked());
        // Extended status 0: no source is locked.
        EXPECT_EQ(read_quadlet(*case_mixer, 0x80), 0u);
    }
}

TEST_F(SornMixerBehaviour, WithoutOwnerNothingIsSentButTheClockStillLocks)
{
    plug();
    ASSERT_EQ(select_clock(0x0000010C), fw::RCode::complete);
    port.advance_ms(10);
    EXPECT_THAT(port.writes, IsEmpty());
    EXPECT_TRUE(mixer->locked());
    // 0x30 holds only bits that were actually sent.
    EXPECT_EQ(read_quadlet(*mixer, 0x30), 0u);
}

TEST_F(SornMixerBehaviour, PendingNotificationFollowsTheOwnerAtSendTime)
{
    MixerKnobs knobs;
    knobs.accept_delay_ms = 10;
    plug(knobs);
    claim();
    ASSERT_EQ(select_clock(0x0000010C), fw::RCode::complete);
    // The reset clears the owner before the 10 ms acceptance. The reclaim at 5 ms makes the
    // notification go to the owner as it is at send time.
    mixer->bus_reset(2); // the old address is gone before the acceptance is sent
    port.advance_ms(5);
    claim(); // claimed again with (here) the same value
    port.advance_ms(100);
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x20u, 0x10u));
}

TEST_F(SornMixerBehaviour, DetachedMixerDropsItsPendingWork)
{
    MixerKnobs knobs;
    knobs.accept_delay_ms = 10;
    plug(knobs);
    claim();
    ASSERT_EQ(select_clock(0x0000010C), fw::RCode::complete);
    // Detaching cancels the acceptance even though the port still runs the scheduled action.
    mixer->detached();
    port.advance_ms(100); // this port runs the action anyway; the mixer must ignore it
    EXPECT_THAT(port.writes, IsEmpty());
    // send_notification reports false once detached.
    EXPECT_FALSE(mixer->send_notification(0x10000));
}

// --- Notifications on demand and configuration changes ---

TEST_F(SornMixerBehaviour, VendorBitsOnDemand)
{
    plug();
    claim();
    // With an owner the notification is sent at once, without any advance of the clock.
    EXPECT_TRUE(mixer->send_notification(0x00010040));
    ASSERT_EQ(port.writes.size(), 1u);
    EXPECT_THAT(port.writes[0].data, ElementsAre(0x00, 0x01, 0x00, 0x40));
    EXPECT_EQ(read_quadlet(*mixer, 0x30), 0x00010040u);
}

TEST_F(SornMixerBehaviour, ConfigChangedOnlyOnARealChange)
{
    plug();
    claim();
    // The host's stream set-up writes: channel and speed (TX 0), channel and sequence start (RX 0).
    EXPECT_EQ(write_quadlets(*mixer, 0x1AC, {5}), fw::RCode::complete);
    EXPECT_EQ(write_quadlets(*mixer, 0x1B8, {2}), fw::RCode::complete);
    // 0x3E4 takes two quadlets for RX 0: channel 6 and sequence start 0.
    EXPECT_EQ(write_quadlets(*mixer, 0x3E4, {6, 0}), fw::RCode::complete);
    EXPECT_EQ(mixer->tx_channel(0), 5u);
    EXPECT_EQ(mixer->tx_speed(0), 2u);
    EXPECT_EQ(mixer->rx_channel(0), 6u);
    EXPECT_EQ(mixer->rx_seq_start(0), 0u);
    port.advance_ms(1000);
    EXPECT_THAT(port.writes, IsEmpty()) << "no notification in reply to the host's own writes";

    // The same configuration again: nothing to report.
    EXPECT_TRUE(mixer->reconfigure_streams(layout::Direction::tx, mixer->profile().tx_streams));
    // Reports true even though nothing changed, and keeps the host's set-up.
    EXPECT_THAT(port.writes, IsEmpty());
    EXPECT_EQ(mixer->tx_channel(0), 5u);

    // Two fewer audio channels on TX: 0x02, the new count published, the host's set-up gone.
    StreamProfile smaller = mixer->profile().tx_streams[0];
    smaller.audio_channels = 8;
    // The channel names are resized to match the 8 audio channels.
    smaller.channel_names.resize(8);
    EXPECT_TRUE(mixer->reconfigure_streams(layout::Direction::tx, {smaller}));
    // 0x02 reports a TX change.
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x02u));
    // The new channel count appears at 0x1B0.
    EXPECT_EQ(read_quadlet(*mixer, 0x1B0), 8u);
    // The host's TX channel is cleared to 0xFFFFFFFF, so the host must set it up again.
    EXPECT_EQ(mixer->tx_channel(0), 0xFFFFFFFFu);

    // A second RX stream: 0x01, number 2, section size 2 + 2 * 70, the entry writable.
    auto rx = mixer->profile().rx_streams;
    rx.push_back(rx[0]);
    EXPECT_TRUE(mixer->reconfigure_streams(layout::Direction::rx, rx));
    EXPECT_THAT(port.written_quadlets(), ElementsAre(0x02u, 0x01u));
    // 0x3DC holds the RX stream count.
    EXPECT_EQ(read_quadlet(*mixer, 0x3DC), 2u);
    // Section size 2 + 2 * 70 = 142 quadlets.
    EXPECT_EQ(read_quadlet(*mixer, 0x14), 142u);
    // The entry stride is 70 quadlets, 280 bytes, so this write lands on stream 1's channel.
    EXPECT_EQ(write_quadlets(*mixer, 0x3E4 + 280, {9}), fw::RCode::complete);
    EXPECT_EQ(mixer->rx_channel(1), 9u);

    // Too many streams: refused, nothing changes.
    EXPECT_FALSE(mixer->reconfigure_streams(layout::Direction::tx, {smaller, smaller, smaller}));
    // Still two writes: the refusal sent no notification.
    EXPECT_EQ(port.writes.size(), 2u);
}

// --- Host-written registers ---

TEST_F(SornMixerBehaviour, NicknameRoundTrip)
{
    plug();
    // 16 quadlets are 64 bytes, filling 0x34 up to 0x74.
    const std::vector<uint32_t> packed = pack_text("Studio A", 16);
    ASSERT_EQ(write_quadlets(*mixer, kNickname, packed), fw::RCode::complete);
    EXPECT_EQ(mixer->nickname(), "Studio A");
    EXPECT_EQ(read_quadlets(*mixer, kNickname, 16), packed);
    EXPECT_EQ(read_quadlet(*mixer, kNickname), 0x64757453u) << "\"Stud\" packed";
    // The log has one entry per quadlet written.
    EXPECT_EQ(mixer->register_writes().size(), 16u);
}

TEST_F(SornMixerBehaviour, EnableAndWriteLog)
{
    plug();
    // The clock is moved to 3 ms so the log's time stamp can be checked.
    port.advance_ms(3);
    EXPECT_FALSE(mixer->enabled());
    ASSERT_EQ(write_quadlets(*mixer, 0x78, {1}), fw::RCode::complete);
    EXPECT_TRUE(mixer->enabled());
    ASSERT_EQ(mixer->register_writes().size(), 1u);
    EXPECT_EQ(mixer->register_writes()[0].byte_offset, 0x78u);
    EXPECT_EQ(mixer->register_writes()[0].value, 1u);
    EXPECT_EQ(mixer->register_writes()[0].at_ns, 3 * kMs);
}

// --- Limits of the address space ---

TEST_F(SornMixerBehaviour, RequestsOutsideTheWindowOrMisshapen)
{
    plug();
    struct Case {
        const char* name;
        fw::Offset48 offset;
        size_t len;
        fw::RCode read;
        fw::RCode write;
    };
    // The window runs from 0xFFFFE0000000 for 0x1000 bytes. Reads succeed anywhere inside it, but
    // a write fails with type_error if any quadlet it covers is read-only. For example, 0x74 + 12
    // reaches the read-only status at 0x7C, while 0x70 + 8 covers only the last nickname quadlet
    // and clock select.
    const Case cases[] = {
        {"last quadlet", 0xFFFFE0000FFC, 4, fw::RCode::complete, fw::RCode::type_error},
        {"whole window", 0xFFFFE0000000, 0x1000, fw::RCode::complete, fw::RCode::type_error},
        {"just past the window", 0xFFFFE0001000, 4, fw::RCode::address_error, fw::RCode::address_error},
        {"straddling the end", 0xFFFFE0000FFC, 8, fw::RCode::address_error, fw::RCode::address_error},
        {"below the window", 0xFFFFDFFFFFFC, 4, fw::RCode::address_error, fw::RCode::address_error},
        {"between the register and loader windows", 0xFFFFE0010000, 4, fw::RCode::address_error,
         fw::RCode::address_error},
        {"straddling the loader window's end", 0xFFFFE0100FFC, 8, fw::RCode::address_error,
         fw::RCode::address_error},
        {"other address high", 0x0000E0000000, 4, fw::RCode::address_error, fw::RCode::address_error},
        {"unaligned offset", 0xFFFFE0000076, 4, fw::RCode::type_error, fw::RCode::type_error},
        {"partial quadlet", 0xFFFFE0000074, 2, fw::RCode::type_error, fw::RCode::type_error},
        {"read-only register (version)", 0xFFFFE0000088, 4, fw::RCode::complete, fw::RCode::type_error},
        {"nickname then clock select: all writable", 0xFFFFE0000070, 8, fw::RCode::complete,
         fw::RCode::complete},
        {"clock select into enable into status", 0xFFFFE0000074, 12, fw::RCode::complete, fw::RCode::type_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.len, 0);
        EXPECT_EQ(mixer->read_block(kHostNodeId, c.offset, bytes.data(), bytes.size()), c.read);
        const uint32_t clock_before = mixer->clock_select();
        EXPECT_EQ(mixer->write_block(kHostNodeId, c.offset, bytes.data(), bytes.size()), c.write);
        // A write that completes puts zeros into clock select, so only refused writes are checked
        // for an unchanged clock.
        if (c.write != fw::RCode::complete) {
            EXPECT_EQ(mixer->clock_select(), clock_before) << "a refused write changes nothing";
        }
    }
}

} // namespace
} // namespace sim::test
