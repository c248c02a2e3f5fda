/*
 * Generates and consumes AM824 isochronous streams for the simulated mixer. configure() may run on
 * another thread: it stores a pending copy under a mutex and raises flags. The isochronous context
 * calls cycle() and receive(), and each first applies any pending change in refresh(), restarting
 * only entries whose settings changed. Each active transmit entry sends one packet per cycle: a
 * data packet when its next presentation time falls within the transmit lead, otherwise a
 * header-only one. Data comes from a test sine or, in loopback, from what the same-index receive
 * entry queued. Received packets are checked, counted, queued for loopback and optionally
 * captured.
 */
#include <sim/mixer/MixerStreaming.h>

#include "SimAssert.h"

#include <firewire/CycleTime.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kCipFormatByte = 0x90;   // EOH 1, FMT 0x10 (AM824)
constexpr uint8_t kCipFormat = 0x10;
constexpr uint8_t kNoFdf = 0xFF;
constexpr uint16_t kNoSyt = 0xFFFF;
constexpr uint32_t kAudioLabel = 0x40000000;
constexpr uint32_t kMidiLabelNone = 0x80;
constexpr uint32_t kMidiPortsPerStream = 8;
constexpr uint8_t kCipTag = 1;
constexpr uint64_t kPpmScale = 1000000;
// The loopback queues: frames per RX entry, bytes per MIDI port.
constexpr uint32_t kLoopbackFrames = 4096;
constexpr uint32_t kLoopbackMidiBytes = 1024;
constexpr uint32_t kSineTableBits = 10;

// Frames per SYT interval. 0 marks an unsupported rate, which keeps refresh from starting any
// stream.
uint32_t syt_interval_of(uint32_t rate_hz)
{
    switch (rate_hz) {
    case 32000: case 44100: case 48000: return 8;
    case 88200: case 96000: return 16;
    case 176400: case 192000: return 32;
    default: return 0;
    }
}

// Rate code for the FDF byte; other rates give kNoFdf.
uint8_t fdf_of(uint32_t rate_hz)
{
    switch (rate_hz) {
    case 32000: return 0;
    case 44100: return 1;
    case 48000: return 2;
    case 88200: return 3;
    case 96000: return 4;
    case 176400: return 5;
    case 192000: return 6;
    default: return kNoFdf;
    }
}

// Quadlets are big-endian on the wire; one unaligned load or store and a byte swap each.
void store_be32(uint8_t* out, uint32_t value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    std::memcpy(out, &value, 4);
}

uint32_t load_be32(const uint8_t* in)
{
    uint32_t value = 0;
    std::memcpy(&value, in, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

int32_t sign_extend_24(uint32_t quadlet)
{
    // Moves the 24-bit sample to the top, then shifts arithmetically back, dropping the label
    // byte; for example, 0x40FFFFFF gives -1.
    return int32_t(quadlet << 8) >> 8;
}

uint32_t magnitude(int32_t sample)
{
    // Negates in 64 bits, so the most negative int32 does not overflow.
    return sample < 0 ? uint32_t(-int64_t(sample)) : uint32_t(sample);
}

// The phase step per frame of channel `channel`'s sine on TX entry `entry` (see signal_sample()).
uint32_t signal_step(uint32_t entry, uint32_t channel, uint32_t rate_hz)
{
    // Frequency is 375 Hz × (1 + channel + 12 × entry), and the step is frequency × 2^32 / rate,
    // so the 32-bit phase wraps once per period. For example, entry 0, channel 0 at 48000 Hz gives
    // 2^32 / 128.
    const uint64_t frequency_hz = 375ull * (1 + channel + 12ull * entry);
    return uint32_t((frequency_hz << 32) / rate_hz);
}

const std::array<int32_t, 1u << kSineTableBits>& sine_table()
{
    // Built once: 1024 entries of one sine period, peak 0x3FFFFF.
    static const auto table = [] {
        std::array<int32_t, 1u << kSineTableBits> values{};
        const double two_pi = 6.283185307179586;
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = int32_t(std::lround(std::sin(two_pi * double(i) / double(values.size())) * 0x3FFFFF));
        return values;
    }();
    return table;
}

} // namespace

int32_t signal_sample(uint32_t entry, uint32_t channel, uint64_t frame, uint32_t rate_hz)
{
    // Rate 0 gives silence rather than a division by zero in signal_step.
    if (rate_hz == 0)
        return 0;
    const uint32_t phase = uint32_t(frame * signal_step(entry, channel, rate_hz));
    // The top kSineTableBits bits of the phase select the entry.
    return sine_table()[phase >> (32 - kSineTableBits)];
}

// What RX entry k has received for TX entry k to send back (loopback). Isochronous context only.
// Audio is kept as the quadlets arrived (label and 24-bit sample, host order): sending it back
// only relabels it.
struct MixerStreaming::Fifo {
    uint32_t channels = 0;
    std::vector<uint32_t> audio;   // kLoopbackFrames frames
    // Slot of the oldest queued frame; frames counts the frames queued from there, wrapping at
    // kLoopbackFrames.
    uint32_t head = 0;
    uint32_t frames = 0;
    std::array<std::vector<uint8_t>, kMidiPortsPerStream> midi;
    std::array<uint32_t, kMidiPortsPerStream> midi_head{};
    std::array<uint32_t, kMidiPortsPerStream> midi_count{};

    void reset(uint32_t audio_channels)
    {
        channels = audio_channels;
        audio.assign(size_t(kLoopbackFrames) * channels, 0);
        head = 0;
        frames = 0;
        for (auto& port : midi)
            port.assign(kLoopbackMidiBytes, 0);
        midi_head.fill(0);
        midi_count.fill(0);
    }
    // The oldest frame goes when the queue is full.
    uint32_t* push_frame()
    {
        // A zero-channel queue stores nothing, so callers get no frame to fill.
        if (channels == 0)
            return nullptr;
        if (frames == kLoopbackFrames) {
            head = (head + 1) % kLoopbackFrames;
            --frames;
        }
        // Example: with head 4094 and 3 frames queued, the new frame goes to slot 1.
        const uint32_t slot = (head + frames++) % kLoopbackFrames;
        return &audio[size_t(slot) * channels];
    }
    const uint32_t* pop_frame()
    {
        if (frames == 0)
            return nullptr;
        // The pointer stays valid until a later push reuses the slot.
        const uint32_t* frame = &audio[size_t(head) * channels];
        head = (head + 1) % kLoopbackFrames;
        --frames;
        return frame;
    }
    void push_midi(uint32_t port, uint8_t byte)
    {
        if (midi_count[port] == kLoopbackMidiBytes)
            return;   // full: the newest byte is lost, as on a full UART
        midi[port][(midi_head[port] + midi_count[port]++) % kLoopbackMidiBytes] = byte;
    }
    bool pop_midi(uint32_t port, uint8_t& byte)
    {
        if (midi_count[port] == 0)
            return false;
        byte = midi[port][midi_head[port]];
        midi_head[port] = (midi_head[port] + 1) % kLoopbackMidiBytes;
        --midi_count[port];
        return true;
    }
};

struct MixerStreaming::TxState {
    bool active = false;
    StreamingConfig::Entry entry;
    uint32_t rate_hz = 0;
    bool dual_wire = false;
    // Two frames per block in dual wire, one otherwise.
    uint32_t frames_per_block = 1;
    uint32_t blocks = 0;   // per data packet
    // Quadlets per block: audio channels × frames per block, plus one MIDI quadlet when there are
    // MIDI ports.
    uint32_t dbs = 0;
    uint8_t fdf = kNoFdf;
    uint8_t dbc = 0;
    // The presentation time of the next data packet's first frame, in ticks since uptime 0, and
    // the fraction of a tick (in units of 1 / m_denominator) the mixer's clock has accumulated.
    uint64_t syt_ticks = 0;
    uint64_t syt_fraction = 0;
    // One SYT interval in bus ticks, split into whole ticks and a remainder over denominator.
    uint64_t step_ticks = 0;
    uint64_t step_fraction = 0;
    uint64_t denominator = 1;
    // Frames sent since start; this drives the sine phase.
    uint64_t frame = 0;
    std::vector<uint32_t> signal_steps;   // per audio channel
    std::vector<uint8_t> packet;
};

struct MixerStreaming::RxState {
    bool active = false;
    StreamingConfig::Entry entry;
    uint32_t frames_per_block = 1;
    uint32_t dbs = 0;
    uint8_t fdf = kNoFdf;
    // -1 until the first packet sets the continuity counter.
    int32_t expected_dbc = -1;   // none yet
    Fifo fifo;
};

MixerStreaming::MixerStreaming(AudioInput audio_input, int32_t clock_ppm)
    : m_audio_input(audio_input)
    , m_clock_ppm(clock_ppm)
    , m_tx(kMaxStreamEntries)
    , m_rx(kMaxStreamEntries)
{
    // Loop gains start at unity and peaks at zero, so the loopback path passes samples unscaled
    // until set_loop_gain changes a strip.
    SIM_ASSERT(clock_ppm >= -kClockPpmLimit && clock_ppm <= kClockPpmLimit);
    for (uint32_t channel = 0; channel < kLoopMixerChannels; ++channel) {
        m_loop_gain[channel].store(kUnityGain, std::memory_order_relaxed);
        m_loop_peak[channel].store(0, std::memory_order_relaxed);
    }
    sine_table();   // built here, not on the isochronous context
}

MixerStreaming::~MixerStreaming() = default;

bool MixerStreaming::configure(const StreamingConfig& config)
{
    SIM_ASSERT(config.tx_count <= kMaxStreamEntries && config.rx_count <= kMaxStreamEntries);
    // The mask has one bit per isochronous channel that a receive entry listens on; channel
    // numbers at or above kIsochChannelCount mean the entry is unused.
    uint64_t mask = 0;
    bool sends = false;
    if (config.enabled) {
        for (uint32_t i = 0; i < config.rx_count; ++i)
            if (config.rx[i].channel < fw::kIsochChannelCount)
                mask |= uint64_t(1) << config.rx[i].channel;
        if (syt_interval_of(config.rate_hz) != 0)
            for (uint32_t i = 0; i < config.tx_count; ++i)
                sends = sends || config.tx[i].channel < fw::kIsochChannelCount;
    }
    {
        std::lock_guard<std::mutex> lock(m_config_mutex);
        // refresh() picks this copy up on the isochronous context.
        m_pending = config;
    }
    // A stop followed by a start before the next cycle must still restart the streams.
    if (!config.enabled)
        m_interrupted.store(true, std::memory_order_relaxed);
    m_listen_mask.store(mask, std::memory_order_relaxed);
    // The release store follows the pending copy and the mask; refresh() reads the flag with
    // acquire.
    m_changed.store(true, std::memory_order_release);
    const bool active = sends || mask != 0;
    // Returns true only when the mixer switches between having any stream and having none.
    return m_active_flag.exchange(active, std::memory_order_relaxed) != active;
}


void MixerStreaming::refresh(const fw::CycleInfo& cycle)
{
    // Fast path with no lock when nothing changed.
    if (!m_changed.load(std::memory_order_acquire))
        return;
    StreamingConfig config;
    {
        std::lock_guard<std::mutex> lock(m_config_mutex);
        config = m_pending;
        // A configure() that lands after this copy sets m_changed again, so its settings are
        // applied on a later call.
        m_changed.store(false, std::memory_order_relaxed);
    }
    const bool stopped_meanwhile = m_interrupted.exchange(false, std::memory_order_relaxed);
    // A rate or dual-wire change, or a stop since the last refresh, restarts every entry.
    const bool restart_all = stopped_meanwhile || config.rate_hz != m_active.rate_hz
        || config.dual_wire != m_active.dual_wire;
    const bool runnable = config.enabled && syt_interval_of(config.rate_hz) != 0;
    const uint32_t frames_per_block = config.dual_wire ? 2 : 1;
    // Dual wire carries two frames per block at half the rate code; 96000 Hz dual wire uses the
    // 48000 Hz code.
    const uint8_t fdf = fdf_of(config.dual_wire ? config.rate_hz / 2 : config.rate_hz);
    m_active = config;

    for (uint32_t i = 0; i < kMaxStreamEntries; ++i) {
        const StreamingConfig::Entry& entry = config.tx[i];
        const bool wanted = runnable && i < config.tx_count && entry.channel < fw::kIsochChannelCount;
        TxState& tx = m_tx[i];
        // An entry with an unchanged channel and channel counts keeps running, so its timeline and
        // dbc continue without a jump.
        const bool same = tx.active && !restart_all && tx.entry.channel == entry.channel
            && tx.entry.audio_channels == entry.audio_channels && tx.entry.midi_ports == entry.midi_ports;
        if (!wanted)
            tx.active = false;
        else if (!same) {
            tx.entry = entry;
            start_tx(i, cycle);
        }
    }
    for (uint32_t i = 0; i < kMaxStreamEntries; ++i) {
        const StreamingConfig::Entry& entry = config.rx[i];
        const bool wanted = runnable && i < config.rx_count && entry.channel < fw::kIsochChannelCount;
        RxState& rx = m_rx[i];
        const bool same = rx.active && !restart_all && rx.entry.channel == entry.channel
            && rx.entry.audio_channels == entry.audio_channels && rx.entry.midi_ports == entry.midi_ports;
        if (!wanted) {
            rx.active = false;
        } else if (!same) {
            rx.active = true;
            rx.entry = entry;
            rx.frames_per_block = frames_per_block;
            // Example: 10 audio channels, one MIDI port, dual wire gives 10 × 2 + 1 = 21 quadlets.
            rx.dbs = entry.audio_channels * frames_per_block + (entry.midi_ports > 0 ? 1 : 0);
            rx.fdf = fdf;
            rx.expected_dbc = -1;
            rx.fifo.reset(entry.audio_channels);
        }
    }
}

void MixerStreaming::start_tx(uint32_t index, const fw::CycleInfo& cycle)
{
    TxState& tx = m_tx[index];
    const uint32_t rate = m_active.rate_hz;
    const uint32_t interval = syt_interval_of(rate);
    tx.active = true;
    tx.rate_hz = rate;
    tx.dual_wire = m_active.dual_wire;
    tx.frames_per_block = tx.dual_wire ? 2 : 1;
    // At 48000 Hz, 8 one-frame blocks per packet; at 96000 Hz dual wire, 16 / 2 = 8 two-frame
    // blocks.
    tx.blocks = interval / tx.frames_per_block;
    tx.dbs = tx.entry.audio_channels * tx.frames_per_block + (tx.entry.midi_ports > 0 ? 1 : 0);
    tx.fdf = fdf_of(tx.dual_wire ? rate / 2 : rate);
    tx.dbc = 0;
    // One SYT interval of the mixer's clock in bus ticks: interval × ticks/s / (rate × (1 + ppm)).
    const uint64_t numerator = uint64_t(interval) * fw::kTicksPerSecond * kPpmScale;
    tx.denominator = uint64_t(rate) * uint64_t(int64_t(kPpmScale) + m_clock_ppm);
    tx.step_ticks = numerator / tx.denominator;
    tx.step_fraction = numerator % tx.denominator;
    // The first presentation time lies two cycles after the current one.
    tx.syt_ticks = cycle.count * fw::kTicksPerCycle + 2 * fw::kTicksPerCycle;
    tx.syt_fraction = 0;
    tx.frame = 0;
    tx.signal_steps.resize(tx.entry.audio_channels);
    for (uint32_t channel = 0; channel < tx.entry.audio_channels; ++channel)
        tx.signal_steps[channel] = signal_step(index, channel, rate);
    // An 8-byte CIP header plus a full data payload, reused by every packet of this entry.
    tx.packet.assign(8 + size_t(tx.blocks) * tx.dbs * 4, 0);
}

void MixerStreaming::cycle(const fw::CycleInfo& cycle, fw::IsochSender& sender)
{
    // Pending configuration takes effect before anything is sent in this cycle.
    refresh(cycle);
    for (uint32_t i = 0; i < kMaxStreamEntries; ++i)
        if (m_tx[i].active)
            send_tx(i, cycle, sender);
}

void MixerStreaming::send_tx(uint32_t index, const fw::CycleInfo& cycle, fw::IsochSender& sender)
{
    TxState& tx = m_tx[index];
    const uint64_t cycle_ticks = cycle.count * fw::kTicksPerCycle;
    if (tx.syt_ticks < cycle_ticks) {
        // Cycles were skipped (the bus fell behind): the timeline starts again from here.
        tx.syt_ticks = cycle_ticks + 2 * fw::kTicksPerCycle;
        tx.syt_fraction = 0;
    }
    // syt_ticks is never behind the cycle here, so the difference is nonnegative. Outside the
    // lead, a header-only packet goes out with no timestamp.
    const bool data = int64_t(tx.syt_ticks - cycle_ticks) < kTransmitLead_ticks;
    // The top nibble is the low 4 bits of the target cycle, the rest the tick offset within it; 5
    // cycles plus 100 ticks gives 0x5064.
    const uint16_t syt = data ? uint16_t((((tx.syt_ticks / fw::kTicksPerCycle) & 0xF) << 12)
                                         | (tx.syt_ticks % fw::kTicksPerCycle))
                              : kNoSyt;
    uint8_t* out = tx.packet.data();
    out[0] = uint8_t(m_active.node_id & 0x3F);
    out[1] = uint8_t(tx.dbs);
    out[2] = 0;
    // dbc counts blocks before this packet; a header-only packet carries the next block's count
    // unchanged.
    out[3] = tx.dbc;
    out[4] = kCipFormatByte;
    out[5] = tx.fdf;
    out[6] = uint8_t(syt >> 8);
    out[7] = uint8_t(syt);
    uint32_t length = 8;
    TxCounters& counters = m_tx_counters[index];
    if (data) {
        // When sender.heard() is false, the audio quadlets are not rewritten, but loopback still
        // drains its queue and meters.
        fill_blocks(index, out + 8, tx.blocks, sender.heard(uint8_t(tx.entry.channel)));
        length += tx.blocks * tx.dbs * 4;
        // dbc wraps at 256 through the uint8_t cast.
        tx.dbc = uint8_t(tx.dbc + tx.blocks);
        tx.frame += uint64_t(tx.blocks) * tx.frames_per_block;
        tx.syt_ticks += tx.step_ticks;
        // The remainders add up to a whole tick, which is carried, so on average the timeline
        // advances by the exact ratio.
        tx.syt_fraction += tx.step_fraction;
        if (tx.syt_fraction >= tx.denominator) {
            tx.syt_fraction -= tx.denominator;
            ++tx.syt_ticks;
        }
        counters.data_packets.add(1);
        counters.frames.add(uint64_t(tx.blocks) * tx.frames_per_block);
    }
    counters.packets.add(1);

    fw::IsochPacket packet;
    packet.channel = uint8_t(tx.entry.channel);
    packet.tag = kCipTag;
    packet.sy = 0;
    packet.payload = out;
    packet.length = length;
    sender.send(packet);
}

void MixerStreaming::set_loop_gain(uint32_t channel, uint32_t coefficient)
{
    if (channel < kLoopMixerChannels)
        m_loop_gain[channel].store(coefficient, std::memory_order_relaxed);
}

uint32_t MixerStreaming::take_loop_peak(uint32_t channel)
{
    return channel < kLoopMixerChannels ? m_loop_peak[channel].exchange(0, std::memory_order_relaxed) : 0;
}

void MixerStreaming::fill_blocks(uint32_t index, uint8_t* out, uint32_t blocks, bool heard)
{
    TxState& tx = m_tx[index];
    // Loopback needs the receive entry of the same index to be active; otherwise the sine is sent.
    Fifo* loop = m_audio_input == AudioInput::loopback && m_rx[index].active ? &m_rx[index].fifo : nullptr;
    if (loop)
        loop_audio(index, *loop, out, blocks, heard);
    else if (heard)
        signal_audio(index, out, blocks);
    if (tx.entry.midi_ports == 0)
        return;
    uint64_t midi_bytes = 0;
    for (uint32_t block = 0; block < blocks; ++block) {
        // Each block's last quadlet carries MIDI, with the port chosen by dbc round robin: dbc 10,
        // block 3 gives port 5. The label 0x80 + count is followed by up to three bytes, from bit
        // 16 down.
        uint32_t midi = kMidiLabelNone << 24;
        const uint32_t port = (tx.dbc + block) % kMidiPortsPerStream;
        if (loop && port < tx.entry.midi_ports) {
            uint8_t bytes[3];
            uint32_t count = 0;
            while (count < 3 && loop->pop_midi(port, bytes[count]))
                ++count;
            if (count > 0) {
                midi = (kMidiLabelNone + count) << 24;
                for (uint32_t b = 0; b < count; ++b)
                    midi |= uint32_t(bytes[b]) << (16 - 8 * b);
                midi_bytes += count;
            }
        }
        // The byte offset of the block's last quadlet: (block × dbs + dbs − 1) × 4.
        store_be32(out + (size_t(block) * tx.dbs + tx.dbs - 1) * 4, midi);
    }
    if (midi_bytes > 0)
        m_tx_counters[index].midi_bytes.add(midi_bytes);
}

void MixerStreaming::loop_audio(uint32_t index, Fifo& loop, uint8_t* out, uint32_t blocks, bool heard)
{
    const TxState& tx = m_tx[index];
    const uint32_t audio = tx.entry.audio_channels;
    // The first stream's channels pass through the strips of the first mixer: their levels are
    // metered whether or not anyone takes the packet, their coefficients scale what goes out.
    const uint32_t strips = index == 0 ? std::min(audio, kLoopMixerChannels) : 0;
    uint32_t gains[kLoopMixerChannels];
    uint32_t peaks[kLoopMixerChannels] = {};
    bool unity = true;
    for (uint32_t channel = 0; channel < strips; ++channel) {
        gains[channel] = m_loop_gain[channel].load(std::memory_order_relaxed);
        unity = unity && gains[channel] == kUnityGain;
    }
    for (uint32_t block = 0; block < blocks; ++block) {
        uint8_t* quadlet = out + size_t(block) * tx.dbs * 4;
        for (uint32_t f = 0; f < tx.frames_per_block; ++f) {
            const uint32_t* looped = loop.pop_frame();
            // Channels missing from the popped frame, or all channels when the queue is empty, are
            // sent as zero.
            const uint32_t have = looped ? std::min(audio, loop.channels) : 0;
            const uint32_t metered = std::min(have, strips);
            for (uint32_t channel = 0; channel < metered; ++channel)
                peaks[channel] = std::max(peaks[channel], magnitude(sign_extend_24(looped[channel])));
            // Frames are still popped and metered when no one hears the packet, so the queue keeps
            // moving.
            if (!heard)
                continue;
            // Dual wire: channel k's two frames sit side by side.
            const uint32_t stride = tx.frames_per_block;
            uint8_t* first = quadlet + size_t(f) * 4;
            for (uint32_t channel = 0; channel < audio; ++channel) {
                uint32_t sample = channel < have ? looped[channel] : 0;
                if (!unity && channel < strips) {
                    // The coefficient is applied as a fraction of 2^14 and clamped to the signed
                    // 24-bit range; for example, 8192 halves the sample.
                    const int64_t scaled = (int64_t(sign_extend_24(sample)) * gains[channel]) >> 14;
                    sample = uint32_t(std::clamp<int64_t>(scaled, -0x800000, 0x7FFFFF));
                }
                store_be32(first + size_t(channel) * stride * 4, kAudioLabel | (sample & 0xFFFFFF));
            }
        }
    }
    // Peaks only rise here; take_loop_peak() reads them and resets them to zero.
    for (uint32_t channel = 0; channel < strips; ++channel)
        if (peaks[channel] > m_loop_peak[channel].load(std::memory_order_relaxed))
            m_loop_peak[channel].store(peaks[channel], std::memory_order_relaxed);
}

void MixerStreaming::signal_audio(uint32_t index, uint8_t* out, uint32_t blocks)
{
    const TxState& tx = m_tx[index];
    const auto& table = sine_table();
    const uint32_t stride = tx.frames_per_block;
    for (uint32_t block = 0; block < blocks; ++block) {
        uint8_t* quadlet = out + size_t(block) * tx.dbs * 4;
        for (uint32_t f = 0; f < tx.frames_per_block; ++f) {
            // tx.frame carries the phase across packets, so the sine is continuous.
            const uint64_t frame = tx.frame + uint64_t(block) * tx.frames_per_block + f;
            uint8_t* first = quadlet + size_t(f) * 4;
            for (uint32_t channel = 0; channel < tx.entry.audio_channels; ++channel) {
                const uint32_t phase = uint32_t(frame * tx.signal_steps[channel]);
                const int32_t sample = table[phase >> (32 - kSineTableBits)];
                store_be32(first + size_t(channel) * stride * 4, kAudioLabel | (uint32_t(sample) & 0xFFFFFF));
            }
        }
    }
}

void MixerStreaming::receive(const fw::CycleInfo& cycle, const fw::IsochPacket& packet)
{
    refresh(cycle);
    // Packets on channels with no active receive entry are dropped; the first matching entry takes
    // the packet.
    for (uint32_t i = 0; i < kMaxStreamEntries; ++i)
        if (m_rx[i].active && m_rx[i].entry.channel == packet.channel) {
            receive_rx(i, cycle, packet);
            return;
        }
}

void MixerStreaming::receive_rx(uint32_t index, const fw::CycleInfo& /*cycle*/, const fw::IsochPacket& packet)
{
    RxState& rx = m_rx[index];
    RxCounters& counters = m_rx_counters[index];
    counters.packets.add(1);
    // Anything shorter than the two header quadlets counts as invalid.
    if (packet.length < 8) {
        counters.invalid_packets.add(1);
        return;
    }
    const uint8_t* bytes = packet.payload;
    const uint32_t q0 = load_be32(bytes);
    const uint32_t q1 = load_be32(bytes + 4);
    const uint32_t dbs = (q0 >> 16) & 0xFF;
    const uint8_t dbc = uint8_t(q0);
    const uint8_t fdf = uint8_t(q1 >> 16);
    const uint16_t syt = uint16_t(q1);
    // The packet must have the AM824 format and the configured dbs. Its fdf must match the
    // configured one, unless it carries the no-data code.
    if (((q1 >> 24) & 0x3F) != kCipFormat || dbs != rx.dbs || (fdf != rx.fdf && fdf != kNoFdf)) {
        counters.invalid_packets.add(1);
        return;
    }
    // Trailing bytes that do not fill a whole block are ignored.
    const uint32_t blocks = dbs == 0 ? 0 : (packet.length - 8) / (dbs * 4);
    if (blocks == 0) {
        counters.empty_packets.add(1);
        // An empty packet's dbc is the next data block's count, so it becomes the expected value
        // as it stands.
        if (rx.expected_dbc >= 0 && dbc != rx.expected_dbc)
            counters.dbc_errors.add(1);
        rx.expected_dbc = dbc;
        return;
    }
    // Data without a timestamp is counted as untimed and leaves dbc tracking and the queues
    // untouched.
    if (syt == kNoSyt) {
        counters.untimed_packets.add(1);
        return;
    }
    if (rx.expected_dbc >= 0 && dbc != rx.expected_dbc)
        counters.dbc_errors.add(1);
    // Example: dbc 250 with 8 blocks expects 2 next, wrapping at 256.
    rx.expected_dbc = uint8_t(dbc + blocks);
    counters.data_packets.add(1);
    counters.frames.add(uint64_t(blocks) * rx.frames_per_block);

    const bool loopback = m_audio_input == AudioInput::loopback;
    const bool capturing = m_capturing.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> capture_lock;
    RxCapture* capture = nullptr;
    if (capturing) {
        // The capture mutex is held to the end of the packet, so captured() never sees a
        // half-copied packet.
        capture_lock = std::unique_lock<std::mutex>(m_capture_mutex);
        capture = &m_captures[index];
        capture->audio_channels = rx.entry.audio_channels;
    }
    const uint32_t audio = rx.entry.audio_channels;
    const uint32_t stride = rx.frames_per_block;
    // The audio matters only to a loopback and a capture: without either only the MIDI is read.
    for (uint32_t block = 0; block < blocks && (loopback || capture); ++block) {
        const uint8_t* quadlet = bytes + 8 + size_t(block) * dbs * 4;
        for (uint32_t f = 0; f < rx.frames_per_block; ++f) {
            const uint8_t* first = quadlet + size_t(f) * 4;
            if (uint32_t* looped = loopback ? rx.fifo.push_frame() : nullptr)
                for (uint32_t channel = 0; channel < audio; ++channel)
                    looped[channel] = load_be32(first + size_t(channel) * stride * 4);
            if (capture)
                for (uint32_t channel = 0; channel < audio && capture->samples.size() < m_capture_limit; ++channel)
                    capture->samples.push_back(sign_extend_24(load_be32(first + size_t(channel) * stride * 4)));
        }
    }
    uint64_t midi_bytes = 0;
    for (uint32_t block = 0; block < blocks && rx.entry.midi_ports > 0; ++block) {
        const uint8_t* quadlet = bytes + 8 + size_t(block) * dbs * 4;
        const uint32_t midi = load_be32(quadlet + size_t(dbs - 1) * 4);
        const uint32_t label = midi >> 24;
        // Labels 0x81 to 0x83 carry one to three bytes; other labels carry none.
        if (label < 0x81 || label > 0x83)
            continue;
        // The same round-robin port rule as on transmit, from this packet's dbc.
        const uint8_t port = uint8_t((dbc + block) % kMidiPortsPerStream);
        for (uint32_t b = 0; b < label - kMidiLabelNone; ++b) {
            const uint8_t byte = uint8_t(midi >> (16 - 8 * b));
            if (loopback)
                rx.fifo.push_midi(port, byte);
            if (capture && capture->midi.size() < m_capture_limit)
                capture->midi.emplace_back(port, byte);
            ++midi_bytes;
        }
    }
    if (midi_bytes > 0)
        counters.midi_bytes.add(midi_bytes);
}

TxStreamStats MixerStreaming::tx_stats(uint32_t entry) const
{
    SIM_ASSERT(entry < kMaxStreamEntries);
    const TxCounters& c = m_tx_counters[entry];
    return TxStreamStats{c.packets.get(), c.data_packets.get(), c.frames.get(), c.midi_bytes.get()};
}

RxStreamStats MixerStreaming::rx_stats(uint32_t entry) const
{
    SIM_ASSERT(entry < kMaxStreamEntries);
    const RxCounters& c = m_rx_counters[entry];
    return RxStreamStats{c.packets.get(),         c.data_packets.get(),    c.empty_packets.get(),
                         c.untimed_packets.get(), c.invalid_packets.get(), c.dbc_errors.get(),
                         c.frames.get(),          c.midi_bytes.get()};
}

void MixerStreaming::set_capture(bool on, size_t limit)
{
    // Each call discards earlier captures and sets the per-entry limit on samples and MIDI bytes.
    std::lock_guard<std::mutex> lock(m_capture_mutex);
    m_capture_limit = limit;
    for (uint32_t i = 0; i < kMaxStreamEntries; ++i)
        m_captures[i] = RxCapture{};
    m_capturing.store(on);
}

RxCapture MixerStreaming::captured(uint32_t entry) const
{
    SIM_ASSERT(entry < kMaxStreamEntries);
    std::lock_guard<std::mutex> lock(m_capture_mutex);
    // The copy is taken under the lock, so the caller gets a consistent snapshot while receive
    // continues.
    RxCapture capture = m_captures[entry];
    return capture;
}

} // namespace sim
