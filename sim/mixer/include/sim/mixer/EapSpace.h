#pragma once
// The EAP command space of a simulated mixer (bus address 0xFFFF_E020_0000, 64 KiB): section
// table, capabilities, command register, mixer coefficients and saturation, peak meters, the
// new-routing and new-stream-configuration sections the host fills, the current configuration of
// each rate mode, standalone and application quadlets. Layout: EapMap.h.
//
// Behaviour:
// - the host writes coefficients, the two "new" sections, standalone and application quadlets
//   directly; everything else is read-only (a write touching it writes nothing: type_error);
// - a command-register write with kOpExecute runs the command and then clears kOpExecute, at once
//   or eap_command_delay_ms later (never with eap_silent): load router (1) copies the new-routing
//   block into every flagged rate mode, load router and stream configuration (3) copies both new
//   sections, store flash (5) keeps the current state for the next restart. The return value goes
//   to the command section's second quadlet;
// - peaks: each router entry's level moves on a slow triangle wave over the bus clock unless a
//   test pins it with set_peak(); the saturation word is what set_saturation() left (0).
//
// Threads: bus thread only. Owned by SornMixer, which routes the window's requests here.

#include <sim/mixer/BusScheduler.h>
#include <sim/mixer/EapDescription.h>
#include <sim/mixer/EapMap.h>
#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/QuadletWindow.h>

#include <firewire/NodeDevice.h>

#include <cstdint>
#include <map>
#include <vector>

namespace sim {

class EapSpace {
public:
    EapSpace(const EapDescription& description, const MixerKnobs& knobs);

    void attached(fw::BusPort& port);
    void detached();

    // Wire access at a byte offset inside the window (the caller has checked `window().contains`).
    fw::RCode read_wire(uint32_t byte_offset, uint8_t* data, size_t len);
    fw::RCode write_wire(uint32_t byte_offset, const uint8_t* data, size_t len);

    // The chip restarts: the configuration last stored to flash (or the one it shipped with)
    // becomes current again, a command in progress is lost.
    void restart();

    // --- Read-back and control for tests and the control program ---

    const QuadletWindow& window() const { return m_window; }
    uint32_t command() const { return m_window.quadlet(eap::kCommand); }
    uint32_t coefficient(uint32_t input, uint32_t output) const;
    // The router block (count, entries) and stream configuration block of a rate mode (0-2).
    std::vector<uint32_t> router(uint32_t rate_mode) const;
    std::vector<uint32_t> stream_config(uint32_t rate_mode) const;
    // Command values executed so far, oldest first.
    const std::vector<uint32_t>& executed_commands() const { return m_executed; }

    // Pins a router entry's peak level (0-4095) / lets it move again.
    void set_peak(uint32_t router_entry, uint32_t level);
    void release_peaks();
    // The level of an entry measured on the audio (0-4095), shown where no peak is pinned.
    void set_audio_peak(uint32_t router_entry, uint32_t level);
    void set_saturation(uint32_t bits);

private:
    struct Stored {
        std::vector<uint32_t> current_config;
        std::vector<uint32_t> mixer;
        std::vector<uint32_t> standalone;
        std::vector<uint32_t> application;
    };

    void lay_out(const EapDescription& description);
    Stored snapshot() const;
    void apply(const Stored& stored);
    void command_written(uint32_t value);
    void execute(uint32_t value);
    uint32_t load(uint32_t value);
    void update_peaks();

    const MixerKnobs m_knobs;
    QuadletWindow m_window;
    BusScheduler m_scheduler;
    Stored m_stored;
    // Counts commands; a delayed completion of an earlier one does nothing.
    uint64_t m_command_epoch = 0;
    bool m_busy = false;
    std::vector<uint32_t> m_executed;
    std::map<uint32_t, uint32_t> m_pinned_peaks;
    std::map<uint32_t, uint32_t> m_audio_peaks;
};

} // namespace sim
