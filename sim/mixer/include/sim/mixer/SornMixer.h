#pragma once
// A simulated mixer with a SORN chip: one node on the simulated FireWire bus.
//
// It answers block reads and writes in its register window (0xFFFF_E000_0000, 4 KiB) and the
// 64-bit compare-and-swap of the owner register, and behaves as the chip does:
// - the owner register is claimed by compare-and-swap and returns to "no owner" on a bus reset;
// - every clock-select write is answered by a "clock accepted" (0x20) notification after
//   accept_delay_ms; a write that changes the clock drops the lock at once, and lock_delay_ms
//   after the acceptance the status lock bit is set and then "lock changed" (0x10) is sent;
// - "RX/TX config changed" (0x01/0x02) go out only when its own stream configuration changes
//   (reconfigure_streams), never in reply to the host's channel or speed writes.
// Notifications are one big-endian quadlet written to the address in the owner register; with
// no owner nothing is sent.
//
// Two more windows sit above the registers, each its own class: the firmware loader at
// 0xFFFF_E010_0000 (FirmwareLoader) and, on EAP products only (eap::has_eap of the GUID), the EAP
// space at 0xFFFF_E020_0000 (EapSpace); elsewhere, and on other products in the EAP window,
// requests get address_error. A firmware reset restarts the chip: the version register takes the
// new application's version, the EAP space its stored configuration, and the bus is reset.
//
// Threads: every member, the NodeDevice calls and the test/control helpers alike, runs on the
// bus thread (a test thread that steps the bus counts as that). Scheduled work uses the bus
// clock only. Ownership: the bus holds the device between attached() and detached(); whoever
// plugs it in owns the object and destroys it after it was detached.

#include <sim/mixer/EapSpace.h>
#include <sim/mixer/FirmwareLoader.h>
#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/MixerProfile.h>
#include <sim/mixer/MixerStreaming.h>
#include <sim/mixer/RegisterLayout.h>
#include <sim/mixer/SornRegisterSpace.h>

#include <firewire/NodeDevice.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct SentNotification {
    uint64_t at_ns = 0;
    uint16_t node_id = 0;
    fw::Offset48 address = 0;
    uint32_t bits = 0;
};

// One quadlet written by a bus request, with its byte offset in the register window.
struct RegisterWrite {
    uint64_t at_ns = 0;
    uint32_t byte_offset = 0;
    uint32_t value = 0;
};

class SornMixer final : public fw::NodeDevice {
public:
    // The most entries each log keeps (the oldest go first).
    static constexpr size_t kLogLimit = 4096;

    static std::unique_ptr<SornMixer> create(MixerProfile profile, uint64_t guid, const MixerKnobs& knobs = {},
                                             AudioInput audio_input = AudioInput::signal);

    // ^fw::NodeDevice
    fw::NodeInfo info() const override;
    void attached(fw::BusPort& port) override;
    void detached() override;
    void bus_reset(uint32_t generation) override;
    fw::RCode read_block(uint16_t from_node_id, fw::Offset48 offset, uint8_t* data, size_t len) override;
    fw::RCode write_block(uint16_t from_node_id, fw::Offset48 offset, const uint8_t* data, size_t len) override;
    fw::RCode compare_swap64(uint16_t from_node_id, fw::Offset48 offset, uint64_t compare_value,
                             uint64_t new_value, uint64_t& old_value) override;
    // Isochronous context: the packet engine (MixerStreaming) sends and receives.
    bool isoch_active() const override { return m_streaming->active(); }
    uint64_t isoch_listen_mask() const override { return m_streaming->listen_mask(); }
    void isoch_receive(const fw::CycleInfo& cycle, const fw::IsochPacket& packet) override
    {
        m_streaming->receive(cycle, packet);
    }
    void isoch_cycle(const fw::CycleInfo& cycle, fw::IsochSender& sender) override
    {
        m_streaming->cycle(cycle, sender);
    }

    // --- Identity ---
    uint64_t guid() const { return m_guid; }
    const MixerProfile& profile() const { return m_profile; }
    const MixerKnobs& knobs() const { return m_knobs; }
    AudioInput audio_input() const { return m_audio_input; }
    bool is_attached() const { return m_port != nullptr; }

    // --- Read-back for tests and the control program ---
    uint64_t owner() const;
    std::string nickname() const;
    uint32_t clock_select() const;
    bool locked() const;
    uint32_t sample_rate_hz() const;
    uint32_t enable() const;
    bool enabled() const { return enable() != 0; }
    // Host-written stream registers; the stream must be one the chip has.
    uint32_t tx_channel(uint32_t stream) const;
    uint32_t tx_speed(uint32_t stream) const;
    uint32_t rx_channel(uint32_t stream) const;
    uint32_t rx_seq_start(uint32_t stream) const;
    const std::vector<StreamProfile>& streams(layout::Direction direction) const;

    const std::deque<SentNotification>& notifications() const { return m_notifications; }
    const std::deque<RegisterWrite>& register_writes() const { return m_register_writes; }
    void clear_logs();

    // The raw window, for tests that read or poke registers directly (no behaviour runs).
    SornRegisterSpace& registers() { return m_registers; }
    const SornRegisterSpace& registers() const { return m_registers; }

    // The firmware loader window and the EAP space (null on products without EAP).
    FirmwareLoader& firmware_loader() { return m_loader; }
    const FirmwareLoader& firmware_loader() const { return m_loader; }
    EapSpace* eap() { return m_eap.get(); }
    const EapSpace* eap() const { return m_eap.get(); }
    // The isochronous packet engine (stats and captures are safe from any thread).
    MixerStreaming& streaming() { return *m_streaming; }
    const MixerStreaming& streaming() const { return *m_streaming; }

    // --- Actions ---

    // Sends `bits` (vendor bits 16-31, or any other) to the owner now. False when there is no
    // owner or the mixer is not on a bus.
    bool send_notification(uint32_t bits);

    // Changes the chip's own stream configuration, as a front-panel change would. When the
    // configuration differs it is published and 0x02 (TX) or 0x01 (RX) is sent; the host-written
    // registers of the section start over. Returns false, changing nothing, when the
    // configuration does not fit the chip (too many streams, names over 256 bytes).
    bool reconfigure_streams(layout::Direction direction, std::vector<StreamProfile> streams);

private:
    // Hands the first mixer's strip coefficients to the loopback audio.
    void sync_loop_gains();

    SornMixer(MixerProfile profile, uint64_t guid, const MixerKnobs& knobs, AudioInput audio_input);

    // The byte offset inside the register window of a request, when it lies wholly inside.
    static std::optional<uint32_t> register_window_offset(fw::Offset48 offset, size_t len);

    uint64_t now_ns() const;
    void schedule_after_ms(uint32_t delay_ms, void (SornMixer::*step)(uint64_t), uint64_t clock_epoch);
    void clock_select_written(uint32_t old_value, uint32_t new_value);
    void accept_clock(uint64_t clock_epoch);
    void lock_clock(uint64_t clock_epoch);
    bool can_lock(uint32_t clock_select) const;
    void set_locked(bool locked);
    void reset_owner();
    void log_write(uint32_t byte_offset, uint32_t value);
    // Hands the stream registers, rate and node id to the packet engine (after every change).
    void publish_streaming();
    void firmware_restarted(const AppInfo& running);

    const MixerProfile m_profile;
    const uint64_t m_guid;
    const MixerKnobs m_knobs;
    const AudioInput m_audio_input;

    SornRegisterSpace m_registers;
    std::vector<StreamProfile> m_tx_streams;
    std::vector<StreamProfile> m_rx_streams;
    FirmwareLoader m_loader;
    std::unique_ptr<EapSpace> m_eap;
    std::unique_ptr<MixerStreaming> m_streaming;
    uint16_t m_node_id = 0;   // in the current generation, for the packets' SID

    fw::BusPort* m_port = nullptr;
    // Scheduled steps hold a weak reference; it is replaced on detach, so steps from an earlier
    // attachment (or for a destroyed mixer) do nothing even if the bus still runs them.
    std::shared_ptr<char> m_attachment;
    // Counts clock changes: a lock step for an older clock does nothing.
    uint64_t m_clock_epoch = 0;

    std::deque<SentNotification> m_notifications;
    std::deque<RegisterWrite> m_register_writes;
};

} // namespace sim
