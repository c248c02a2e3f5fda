#pragma once
// Test and fault knobs of a simulated mixer: plain data, everything off by default, checked once
// when the mixer is created. Durations run on the bus clock.

#include <cstdint>

namespace sim {

// Which section the section table points past the end of the register window, so that reading
// it ends in address_error.
enum class SectionPastWindow : uint8_t { none = 0, global, tx, rx };

struct MixerKnobs {
    // --- Clock ---
    // From a clock-select write to its "clock accepted" notification.
    uint32_t accept_delay_ms = 0;
    // From "clock accepted" to lock, when the write changed the clock.
    uint32_t lock_delay_ms = 0;
    // The chip never locks, not even to its power-on clock.
    bool never_locks = false;
    // How far the chip's sample clock runs off the bus clock, in parts per million (positive =
    // faster), within ±1000; it sets the spacing of the SYTs it transmits.
    int32_t clock_ppm = 0;

    // --- Ownership ---
    // Another host (kOtherHostOwner) owns the chip and claims it again after every bus reset
    // before anyone else can.
    bool owned_by_other_host = false;

    // --- Register-content variants (for the driver's error paths) ---
    // Size of the global section in the section table; 0 = the full 95 quadlets. Registers past
    // the size read as zero (25: no capabilities or names; 26: capabilities, empty names).
    // Otherwise at least 24, so the registers the chip updates stay inside the section.
    uint32_t global_section_quadlets = 0;
    // The TX section reports 3 streams / the RX section 5 (more than the driver accepts).
    bool tx_count_three = false;
    bool rx_count_five = false;
    SectionPastWindow section_past_window = SectionPastWindow::none;
    // The first channel name of TX stream 0 has 32 characters (one more than the driver takes).
    bool long_channel_name = false;
    // TX stream 0 and RX stream 0 report 65 audio channels and 9 MIDI ports: more than the
    // driver's 64-name tables and its 8 MIDI ports per stream.
    bool counts_above_tables = false;
    // The version register and the running application's version; 0 = the product's own.
    uint32_t version = 0;

    // --- Firmware loader (window at +0x100000) ---
    // How long each loader command runs before it completes; 0 = inside the opcode write.
    uint32_t loader_command_delay_ms = 0;
    // Create, delete and checksum report progress in this many steps (at most 0xFFF), spread
    // evenly over loader_command_delay_ms, which must then be set. 0 = no progress words.
    uint32_t loader_progress_words = 0;
    // Commands never complete: the execute bit stays set, nothing is reported.
    bool loader_silent = false;
    // Create, delete and checksum stop after half their progress steps and never complete
    // (needs loader_progress_words).
    bool loader_stops_progress = false;
    // The upload checksum is one more than the byte sum.
    bool loader_bad_checksum = false;
    // The capability word has "create replaces" (bit 0): create over an existing name replaces
    // the image instead of failing.
    bool loader_create_replaces = false;
    // Firmware without FL_OP_GET_APP_INFO: it fails, and hosts fall back to the running version
    // and the first image's record.
    bool loader_old_firmware = false;
    // Firmware without a test mode: FL_OP_TEST fails.
    bool loader_no_test_mode = false;

    // --- EAP space (window at +0x200000, only on EAP products) ---
    // How long an EAP command runs before the execute bit clears; 0 = inside the write.
    uint32_t eap_command_delay_ms = 0;
    // EAP commands never complete.
    bool eap_silent = false;

    // Stops the program when a knob is out of range (a programmer error).
    void check() const;
};

// Largest delay a knob may ask for.
constexpr uint32_t kKnobDelayLimit_ms = 60000;

// The owner value of "another host": node 0xFFFE, notification address 0xFFFF_F000_0400.
constexpr uint64_t kOtherHostOwner = 0xFFFEFFFFF0000400ULL;

// The values the variants publish.
constexpr uint32_t kOversizedAudioChannels = 65;
constexpr uint32_t kOversizedMidiPorts = 9;
constexpr const char* kLongChannelName = "Analog Input With A Long Name 01"; // 32 characters

} // namespace sim
