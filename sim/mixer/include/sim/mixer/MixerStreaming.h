#pragma once
// The mixer's isochronous packet engine: what the chip sends on its TX entries and takes from
// its RX entries once the host has given them channels and set ENABLE.
//
// Transmit, per TX entry with a channel, one packet every bus cycle (IEC 61883-6 in blocking
// mode): a data packet of SYT-interval data blocks (8, 16 or 32; half as many double blocks in
// dual-wire mode) whenever the presentation time of its first frame lies less than
// kTransmitLead_ticks ahead of the cycle, else an empty packet (CIP header only, SYT 0xFFFF, the
// DBC of the next data packet). The SYT is that presentation time in the bus's tick base, so it
// lies 2 to 3 cycles after the packet's cycle; successive SYTs advance by the ticks of one SYT
// interval of the mixer's own sample clock, which may run clock_ppm off the bus clock. Audio
// quadlets carry label 0x40 and a 24-bit sample; after them each block has one MIDI quadlet when
// the entry has MIDI ports, block DBC + j carrying port (DBC + j) mod 8 (0x80 = none, 0x81-0x83 =
// 1-3 bytes).
//
// Audio source: AudioInput::signal gives every channel its own sine (signal_sample()); loopback
// sends back what RX entry k received (audio frames and MIDI bytes per port) on TX entry k.
//
// Receive, per RX entry with a channel: checks each packet (FMT, FDF, DBS, DBC continuity),
// counts it and, in loopback, queues its frames and MIDI bytes for the matching TX entry. A full
// packet without a time stamp (SYT 0xFFFF) is the host's start-up packet: counted, not played.
//
// Threads: configure() on the bus thread (the register side); listen_mask(), receive() and
// cycle() on the isochronous context. The configuration crosses over under a lock taken only
// when it has changed; the stats are atomics; captures (off by default) take a lock per packet.

#include <sim/mixer/MixerProfile.h>

#include <firewire/Isoch.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

constexpr uint32_t kMaxStreamEntries = 4;
// The transmit rule's bound on how far ahead of its cycle a data packet's SYT lies.
constexpr int64_t kTransmitLead_ticks = 3 * 3072;
// The largest clock offset the knob takes.
constexpr int32_t kClockPpmLimit = 1000;

// The sample the signal input gives `channel` of TX entry `entry` at frame `frame`: a sine of
// its own frequency (375 Hz × (1 + channel + 12 × entry)) at half scale, 24-bit two's complement.
int32_t signal_sample(uint32_t entry, uint32_t channel, uint64_t frame, uint32_t rate_hz);

// What the register side tells the packet engine.
struct StreamingConfig {
    struct Entry {
        uint32_t channel = 0xFFFFFFFF;   // all ones = none
        uint32_t audio_channels = 0;
        uint32_t midi_ports = 0;
    };
    bool enabled = false;
    uint32_t rate_hz = 0;
    bool dual_wire = false;
    uint16_t node_id = 0;
    uint32_t tx_count = 0;
    uint32_t rx_count = 0;
    std::array<Entry, kMaxStreamEntries> tx{};
    std::array<Entry, kMaxStreamEntries> rx{};
};

struct TxStreamStats {
    uint64_t packets = 0;
    uint64_t data_packets = 0;
    uint64_t frames = 0;
    uint64_t midi_bytes = 0;
};

struct RxStreamStats {
    uint64_t packets = 0;
    uint64_t data_packets = 0;
    uint64_t empty_packets = 0;
    uint64_t untimed_packets = 0;   // full packets with SYT 0xFFFF
    uint64_t invalid_packets = 0;
    uint64_t dbc_errors = 0;
    uint64_t frames = 0;
    uint64_t midi_bytes = 0;
};

// What an RX entry received while capturing: interleaved samples (sign-extended from 24 bits)
// and MIDI bytes with their port.
struct RxCapture {
    uint32_t audio_channels = 0;
    std::vector<int32_t> samples;
    std::vector<std::pair<uint8_t, uint8_t>> midi;   // (port, byte)
};

class MixerStreaming {
public:
    MixerStreaming(AudioInput audio_input, int32_t clock_ppm);
    ~MixerStreaming();

    MixerStreaming(const MixerStreaming&) = delete;
    MixerStreaming& operator=(const MixerStreaming&) = delete;

    // Bus thread. Returns whether active() changed.
    bool configure(const StreamingConfig& config);

    // Any thread: whether the configuration has the mixer send or listen on any channel.
    bool active() const { return m_active_flag.load(std::memory_order_relaxed); }
    // Isochronous context.
    uint64_t listen_mask() const { return m_listen_mask.load(std::memory_order_relaxed); }
    void receive(const fw::CycleInfo& cycle, const fw::IsochPacket& packet);
    void cycle(const fw::CycleInfo& cycle, fw::IsochSender& sender);

    // Any thread.
    TxStreamStats tx_stats(uint32_t entry) const;
    RxStreamStats rx_stats(uint32_t entry) const;
    // Starts (clearing) or stops capturing what the RX entries receive; at most `limit` samples
    // and MIDI bytes are kept per entry.
    void set_capture(bool on, size_t limit = 65536);
    RxCapture captured(uint32_t entry) const;

    // Loopback through the mixer: channel k of the first stream comes back scaled by its strip's
    // coefficient (0x4000 unity, the initial value; exact at unity), and the largest magnitude
    // each of those channels received since the last take is kept as its level (24-bit).
    static constexpr uint32_t kLoopMixerChannels = 18;
    void set_loop_gain(uint32_t channel, uint32_t coefficient);
    uint32_t take_loop_peak(uint32_t channel);

private:
    static constexpr uint32_t kUnityGain = 0x4000;
    std::atomic<uint32_t> m_loop_gain[kLoopMixerChannels];
    std::atomic<uint32_t> m_loop_peak[kLoopMixerChannels];
    struct Fifo;   // loopback queue of one RX entry
    struct TxState;
    struct RxState;
    struct Counter {
        std::atomic<uint64_t> value{0};
        void add(uint64_t by) { value.store(value.load(std::memory_order_relaxed) + by, std::memory_order_relaxed); }
        uint64_t get() const { return value.load(std::memory_order_relaxed); }
    };
    struct TxCounters {
        Counter packets, data_packets, frames, midi_bytes;
    };
    struct RxCounters {
        Counter packets, data_packets, empty_packets, untimed_packets, invalid_packets, dbc_errors, frames,
            midi_bytes;
    };

    // Isochronous context: takes a changed configuration.
    void refresh(const fw::CycleInfo& cycle);
    void start_tx(uint32_t entry, const fw::CycleInfo& cycle);
    void send_tx(uint32_t entry, const fw::CycleInfo& cycle, fw::IsochSender& sender);
    // `heard`: someone takes the packet; else only what the mixer keeps moves on (the loopback
    // queue, the meters, MIDI), and the audio quadlets are left as they are.
    void fill_blocks(uint32_t entry, uint8_t* out, uint32_t blocks, bool heard);
    void loop_audio(uint32_t entry, Fifo& loop, uint8_t* out, uint32_t blocks, bool heard);
    void signal_audio(uint32_t entry, uint8_t* out, uint32_t blocks);
    void receive_rx(uint32_t entry, const fw::CycleInfo& cycle, const fw::IsochPacket& packet);

    const AudioInput m_audio_input;
    const int32_t m_clock_ppm;

    // Bus thread -> isochronous context.
    std::mutex m_config_mutex;
    StreamingConfig m_pending;
    std::atomic<bool> m_changed{false};
    // Set when the streams were stopped since the last refresh: every stream then starts afresh
    // (new DBC) even if the configuration looks the same again.
    std::atomic<bool> m_interrupted{false};
    std::atomic<uint64_t> m_listen_mask{0};
    std::atomic<bool> m_active_flag{false};

    // Isochronous context only.
    StreamingConfig m_active;
    std::vector<TxState> m_tx;
    std::vector<RxState> m_rx;

    std::array<TxCounters, kMaxStreamEntries> m_tx_counters;
    std::array<RxCounters, kMaxStreamEntries> m_rx_counters;

    mutable std::mutex m_capture_mutex;
    std::atomic<bool> m_capturing{false};
    size_t m_capture_limit = 0;
    std::array<RxCapture, kMaxStreamEntries> m_captures;
};

} // namespace sim
