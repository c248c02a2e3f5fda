/*
 * Simulates a mixer node that answers block reads, block writes and 64-bit compare-swap at three
 * address windows: the register space, the firmware loader and, for EAP products, the EAP space.
 * The register space is the shared state. The constructor lays it out, and bus writes change it;
 * each successful register write is logged and followed by republishing the streaming
 * configuration derived from it. A write to clock select starts a timed chain of clock-accepted
 * and lock-changed notifications, guarded by a clock epoch and an attachment token so stale steps
 * do nothing. Notifications go as block writes to the node and address held in the owner register.
 */
#include <sim/mixer/SornMixer.h>

#include <sim/mixer/DefaultFlash.h>

#include "SimAssert.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {

using layout::Direction;
using sorn::GlobalRegister;

constexpr uint64_t kNanosecondsPerMillisecond = 1000000;

const uint32_t kOwnerHighOffset = layout::global(GlobalRegister::owner);
const uint32_t kClockSelectOffset = layout::global(GlobalRegister::clock_select);

// The EAP set-up of an EAP product; an empty one for the others.
EapDescription eap_description(const MixerProfile& profile, uint64_t guid)
{
    return eap::has_eap(guid) ? eap_description_for(profile) : EapDescription {};
}

// The flash image carries EAP description text only for EAP products; others get an empty string.
FirmwareLoader make_loader(const MixerProfile& profile, uint64_t guid, const MixerKnobs& knobs)
{
    const AppInfo running = running_app_info(profile, guid, knobs);
    const std::string eap_desc = eap::has_eap(guid) ? eap_desc_text(eap_description(profile, guid)) : std::string();
    return FirmwareLoader(default_flash(running, eap_desc), running, knobs);
}

void store_big_endian(uint32_t value, uint8_t* bytes)
{
    bytes[0] = uint8_t(value >> 24);
    bytes[1] = uint8_t(value >> 16);
    bytes[2] = uint8_t(value >> 8);
    bytes[3] = uint8_t(value);
}

} // namespace

std::unique_ptr<SornMixer> SornMixer::create(MixerProfile profile, uint64_t guid, const MixerKnobs& knobs,
                                             AudioInput audio_input)
{
    return std::unique_ptr<SornMixer>(new SornMixer(std::move(profile), guid, knobs, audio_input));
}

SornMixer::SornMixer(MixerProfile profile, uint64_t guid, const MixerKnobs& knobs, AudioInput audio_input)
    : m_profile(std::move(profile))
    , m_guid(guid)
    , m_knobs(knobs)
    , m_audio_input(audio_input)
    , m_tx_streams(m_profile.tx_streams)
    , m_rx_streams(m_profile.rx_streams)
    , m_loader(make_loader(m_profile, guid, knobs))
    , m_eap(eap::has_eap(guid) ? std::make_unique<EapSpace>(eap_description(m_profile, guid), knobs) : nullptr)
{
    m_knobs.check();
    SIM_ASSERT(layout::fits(Direction::tx, m_tx_streams));
    SIM_ASSERT(layout::fits(Direction::rx, m_rx_streams));
    SIM_ASSERT(m_profile.nickname.size() <= sorn::kNicknameBytes);

    // Layout comes first, because everything after it reads the registers it writes. reset_owner
    // then replaces the layout's owner value when the knobs say another host owns the chip.
    layout::lay_out_registers(m_registers, m_profile, m_knobs);
    reset_owner();
    // Power-on: running at the clock the layout selected, locked to it if the chip can.
    const uint32_t select = clock_select();
    m_registers.set_quadlet(layout::global(GlobalRegister::sample_rate),
                            sorn::clock_index_rate_hz(sorn::clock_index_of(select)));
    set_locked(can_lock(select));
    m_loader.set_restart_handler([this](const AppInfo& running) { firmware_restarted(running); });
    // publish_streaming dereferences m_streaming unchecked, so it must exist before the first
    // publish.
    m_streaming = std::make_unique<MixerStreaming>(m_audio_input, m_knobs.clock_ppm);
    publish_streaming();
}

// --- fw::NodeDevice ---

fw::NodeInfo SornMixer::info() const
{
    fw::NodeInfo info;
    info.guid = m_guid;
    info.vendor_id = m_profile.vendor_id;
    info.model_id = m_profile.product_id;
    info.unit_spec_id = m_profile.vendor_id;
    info.unit_sw_version = 1;
    info.vendor_name = m_profile.vendor_name;
    info.model_name = m_profile.model_name;
    return info;
}

void SornMixer::attached(fw::BusPort& port)
{
    SIM_ASSERT(m_port == nullptr);
    m_port = &port;
    // Each attachment gets a fresh token. Callbacks scheduled earlier hold weak pointers to the
    // old token, so after a detach they do nothing, even if the mixer is attached again.
    m_attachment = std::make_shared<char>(0);
    m_loader.attached(port);
    if (m_eap)
        m_eap->attached(port);
}

void SornMixer::detached()
{
    m_port = nullptr;
    m_attachment.reset();
    m_loader.detached();
    if (m_eap)
        m_eap->detached();
    // With m_port cleared, the published configuration has streaming disabled.
    publish_streaming();
}

void SornMixer::bus_reset(uint32_t /*generation*/)
{
    // The chip forgets its owner so that the host can claim it again with its new node id and
    // notification address; a notification still pending then goes nowhere.
    reset_owner();
    // Streams keep running through a reset, now with the new node id in their SID.
    m_node_id = m_port ? m_port->node_id() : 0;
    publish_streaming();
}

// Checks the register space bounds before any request reaches m_registers.read_wire or write_wire,
// whose own containment check would abort instead of answering.
std::optional<uint32_t> SornMixer::register_window_offset(fw::Offset48 offset, size_t len)
{
    if (offset < sorn::kRegisterBase || !SornRegisterSpace::contains(offset - sorn::kRegisterBase, len))
        return std::nullopt;
    return uint32_t(offset - sorn::kRegisterBase);
}

fw::RCode SornMixer::read_block(uint16_t /*from_node_id*/, fw::Offset48 offset, uint8_t* data, size_t len)
{
    // Windows are tried in order: registers, firmware loader, EAP. An address in none of them gets
    // address_error.
    if (auto window_offset = register_window_offset(offset, len))
        return m_registers.read_wire(*window_offset, data, len);
    uint32_t byte_offset = 0;
    if (window_offset(sorn::kFirmwareLoaderBase, m_loader.window(), offset, len, byte_offset))
        return m_loader.read_wire(byte_offset, data, len);
    if (m_eap && window_offset(sorn::kEapBase, m_eap->window(), offset, len, byte_offset)) {
        // In loopback the first stream's channels are the mixer's inputs 0-17: their peaks are
        // the levels of the audio received since the last read (24-bit to 12-bit).
        const uint32_t peaks = eap::section_offset(eap::Section::peak);
        // Half-open overlap test: the read touches the peak section when it starts before the
        // section's end and ends after its start.
        const bool reads_peaks = byte_offset < peaks + eap::section_bytes(eap::Section::peak) && byte_offset + len > peaks;
        if (reads_peaks && m_audio_input == AudioInput::loopback && m_streaming)
            for (uint32_t channel = 0; channel < MixerStreaming::kLoopMixerChannels; ++channel)
                m_eap->set_audio_peak(channel, m_streaming->take_loop_peak(channel) >> 11);
        return m_eap->read_wire(byte_offset, data, len);
    }
    return fw::RCode::address_error;
}

fw::RCode SornMixer::write_block(uint16_t /*from_node_id*/, fw::Offset48 offset, const uint8_t* data, size_t len)
{
    const auto window_offset = register_window_offset(offset, len);
    if (!window_offset) {
        uint32_t byte_offset = 0;
        // Qualified because the local window_offset above hides the free function of the same
        // name.
        if (sim::window_offset(sorn::kFirmwareLoaderBase, m_loader.window(), offset, len, byte_offset))
            return m_loader.write_wire(byte_offset, data, len);
        if (m_eap && sim::window_offset(sorn::kEapBase, m_eap->window(), offset, len, byte_offset)) {
            const fw::RCode rcode = m_eap->write_wire(byte_offset, data, len);
            // The loop gains are refreshed from the EAP coefficients after every EAP write,
            // whether or not it succeeded.
            sync_loop_gains();
            return rcode;
        }
        return fw::RCode::address_error;
    }

    // Read before the write, so clock_select_written can tell a new value from a rewrite of the
    // same one.
    const uint32_t old_clock_select = clock_select();
    const fw::RCode rcode = m_registers.write_wire(*window_offset, data, len);
    // write_wire changes nothing on failure, so a refused write is neither logged nor published.
    if (rcode != fw::RCode::complete)
        return rcode;

    for (uint32_t byte_offset = *window_offset; byte_offset < *window_offset + len; byte_offset += 4) {
        log_write(byte_offset, m_registers.quadlet(byte_offset));
        // Runs whenever the clock select quadlet lies inside the written block, even if its value
        // is unchanged.
        if (byte_offset == kClockSelectOffset)
            clock_select_written(old_clock_select, m_registers.quadlet(byte_offset));
    }
    publish_streaming();
    return fw::RCode::complete;
}

fw::RCode SornMixer::compare_swap64(uint16_t /*from_node_id*/, fw::Offset48 offset, uint64_t compare_value,
                                    uint64_t new_value, uint64_t& old_value)
{
    // An 8-byte lock elsewhere in the register window gets type_error, like one in the loader or
    // EAP window; one outside every window gets address_error.
    const auto window_offset = register_window_offset(offset, 8);
    if (!window_offset) {
        // The loader and EAP windows take block requests only.
        uint32_t byte_offset = 0;
        if (sim::window_offset(sorn::kFirmwareLoaderBase, m_loader.window(), offset, 8, byte_offset)
            || (m_eap && sim::window_offset(sorn::kEapBase, m_eap->window(), offset, 8, byte_offset)))
            return fw::RCode::type_error;
        return fw::RCode::address_error;
    }
    // Only the owner register takes a lock transaction.
    if (*window_offset != kOwnerHighOffset)
        return fw::RCode::type_error;

    // old_value is filled and complete is returned whether or not the swap happens. The host
    // learns whether it won by comparing old_value with its compare value.
    old_value = m_registers.octlet(kOwnerHighOffset);
    if (old_value == compare_value)
        m_registers.set_octlet(kOwnerHighOffset, new_value);
    return fw::RCode::complete;
}

// --- Read-back ---

uint64_t SornMixer::owner() const
{
    return m_registers.octlet(kOwnerHighOffset);
}

std::string SornMixer::nickname() const
{
    return m_registers.text(layout::global(GlobalRegister::nickname), sorn::kNicknameBytes);
}

uint32_t SornMixer::clock_select() const
{
    return m_registers.quadlet(kClockSelectOffset);
}

bool SornMixer::locked() const
{
    return (m_registers.quadlet(layout::global(GlobalRegister::status)) & sorn::kStatusLocked) != 0;
}

uint32_t SornMixer::sample_rate_hz() const
{
    return m_registers.quadlet(layout::global(GlobalRegister::sample_rate));
}

uint32_t SornMixer::enable() const
{
    return m_registers.quadlet(layout::global(GlobalRegister::enable));
}

uint32_t SornMixer::tx_channel(uint32_t stream) const
{
    SIM_ASSERT(stream < sorn::kMaxTxStreams);
    return m_registers.quadlet(layout::tx_entry(stream, sorn::TxEntry::channel));
}

uint32_t SornMixer::tx_speed(uint32_t stream) const
{
    SIM_ASSERT(stream < sorn::kMaxTxStreams);
    return m_registers.quadlet(layout::tx_entry(stream, sorn::TxEntry::speed));
}

uint32_t SornMixer::rx_channel(uint32_t stream) const
{
    SIM_ASSERT(stream < sorn::kMaxRxStreams);
    return m_registers.quadlet(layout::rx_entry(stream, sorn::RxEntry::channel));
}

uint32_t SornMixer::rx_seq_start(uint32_t stream) const
{
    SIM_ASSERT(stream < sorn::kMaxRxStreams);
    return m_registers.quadlet(layout::rx_entry(stream, sorn::RxEntry::seq_start));
}

const std::vector<StreamProfile>& SornMixer::streams(Direction direction) const
{
    return direction == Direction::tx ? m_tx_streams : m_rx_streams;
}

void SornMixer::clear_logs()
{
    m_notifications.clear();
    m_register_writes.clear();
}

// --- Actions ---

bool SornMixer::send_notification(uint32_t bits)
{
    const uint64_t current_owner = owner();
    // Nothing is sent while detached or unowned. True only means the write was handed to the port.
    if (m_port == nullptr || current_owner == sorn::kOwnerNone)
        return false;

    m_registers.set_quadlet(layout::global(GlobalRegister::notification), bits);
    uint8_t wire[4];
    store_big_endian(bits, wire);
    const uint16_t node = sorn::owner_node_of(current_owner);
    const fw::Offset48 address = sorn::owner_address_of(current_owner);
    // The log keeps at most kLogLimit entries, dropping the oldest first.
    if (m_notifications.size() == kLogLimit)
        m_notifications.pop_front();
    m_notifications.push_back({now_ns(), node, address, bits});
    m_port->write_block(node, address, wire, sizeof wire);
    return true;
}

bool SornMixer::reconfigure_streams(Direction direction, std::vector<StreamProfile> streams)
{
    // A list that does not fit is refused unchanged. An identical list returns true without a new
    // layout or a notification.
    if (!layout::fits(direction, streams))
        return false;
    std::vector<StreamProfile>& current = direction == Direction::tx ? m_tx_streams : m_rx_streams;
    if (streams == current)
        return true;
    current = std::move(streams);
    // The new layout resets every channel register of this direction to kChannelNone, so the host
    // must set its channels again.
    layout::lay_out_streams(m_registers, direction, current, m_knobs);
    publish_streaming();
    // Reaches the host only if the chip has an owner at this moment.
    send_notification(direction == Direction::tx ? sorn::kNotifyTxConfigChanged : sorn::kNotifyRxConfigChanged);
    return true;
}

// --- Clock behaviour ---

uint64_t SornMixer::now_ns() const
{
    // Reads zero while detached.
    return m_port ? m_port->now_ns() : 0;
}

void SornMixer::schedule_after_ms(uint32_t delay_ms, void (SornMixer::*step)(uint64_t), uint64_t clock_epoch)
{
    // Nothing is scheduled while detached, so a clock change made then is never accepted.
    if (m_port == nullptr)
        return;
    std::weak_ptr<char> attachment = m_attachment;
    // The delay widens to 64 bits before multiplying: 5 ms becomes 5000000 ns after now. The step
    // runs only if the attachment that scheduled it is still current.
    m_port->schedule(now_ns() + delay_ms * kNanosecondsPerMillisecond, [this, attachment, step, clock_epoch] {
        if (attachment.lock())
            (this->*step)(clock_epoch);
    });
}

void SornMixer::clock_select_written(uint32_t old_value, uint32_t new_value)
{
    if (new_value != old_value) {
        // A new clock: the chip lets go of the old one at once and reports the rate it now runs.
        ++m_clock_epoch;
        set_locked(false);
        m_registers.set_quadlet(layout::global(GlobalRegister::sample_rate),
                                sorn::clock_index_rate_hz(sorn::clock_index_of(new_value)));
    }
    // Scheduled on every write of the register. Rewriting the same value keeps the lock but still
    // brings a fresh clock-accepted notification.
    schedule_after_ms(m_knobs.accept_delay_ms, &SornMixer::accept_clock, m_clock_epoch);
}

void SornMixer::accept_clock(uint64_t clock_epoch)
{
    // Acceptance is sent even for a stale epoch; only the lock step is dropped. Writing A, then B
    // before A is accepted, gives two clock-accepted notifications and one lock.
    send_notification(sorn::kNotifyClockAccepted);
    // Lock follows the acceptance, so "lock changed" never overtakes "clock accepted".
    if (clock_epoch == m_clock_epoch && !locked())
        schedule_after_ms(m_knobs.lock_delay_ms, &SornMixer::lock_clock, clock_epoch);
}

void SornMixer::lock_clock(uint64_t clock_epoch)
{
    // Skips a stale epoch, a chip that is already locked, or a selection the chip cannot lock to.
    if (clock_epoch != m_clock_epoch || locked() || !can_lock(clock_select()))
        return;
    // The status bit is set before the notification goes out: a host that reads the status on
    // "lock changed" must see the lock.
    set_locked(true);
    send_notification(sorn::kNotifyLockChanged);
}

bool SornMixer::can_lock(uint32_t select) const
{
    if (m_knobs.never_locks)
        return false;
    const uint32_t clock_index = sorn::clock_index_of(select);
    const uint32_t sync_source = sorn::sync_source_of(select);
    const uint32_t capabilities = m_profile.clock_capabilities;
    // The range checks come first, so both shifts stay below 32. Clock index i needs capability
    // bit i, and sync source s needs bit kSyncCapabilitiesShift plus s.
    return clock_index < sorn::kClockCount && sync_source < sorn::kSyncCount
        && (capabilities & (1u << clock_index)) != 0
        && (capabilities & (1u << (sorn::kSyncCapabilitiesShift + sync_source))) != 0;
}

void SornMixer::set_locked(bool locked)
{
    const uint32_t sync_source = sorn::sync_source_of(clock_select());
    // Overwrites the whole status register, leaving only the lock bit or nothing.
    m_registers.set_quadlet(layout::global(GlobalRegister::status), locked ? sorn::kStatusLocked : 0);
    // Extended status: the lock bit of the source the chip is locked to.
    m_registers.set_quadlet(layout::global(GlobalRegister::extended_status),
                            locked && sync_source < sorn::kSyncCount ? 1u << sync_source : 0);
}

void SornMixer::reset_owner()
{
    m_registers.set_octlet(kOwnerHighOffset, m_knobs.owned_by_other_host ? kOtherHostOwner : sorn::kOwnerNone);
}

void SornMixer::firmware_restarted(const AppInfo& running)
{
    // The version register reports the application now running, where the global section has
    // room for it.
    const uint32_t global_quadlets
        = m_knobs.global_section_quadlets ? m_knobs.global_section_quadlets : sorn::kGlobalSectionQuadlets;
    const uint32_t version_offset = layout::global(GlobalRegister::version);
    // Written only when the version register lies inside the global section the layout reports. In
    // a shortened section it keeps the zero the layout left.
    if (version_offset < layout::global(GlobalRegister::owner) + 4 * global_quadlets)
        m_registers.set_quadlet(version_offset, running.application_version);
    if (m_eap) {
        m_eap->restart();
        // Re-taken after the restart, so the loop gains follow whatever coefficients the restarted
        // EAP space now holds.
        sync_loop_gains();
    }
}

void SornMixer::sync_loop_gains()
{
    if (!m_eap || !m_streaming)
        return;
    // Channel k's strip: mixer 0's left row for even channels, its right row for odd ones.
    for (uint32_t channel = 0; channel < MixerStreaming::kLoopMixerChannels; ++channel)
        m_streaming->set_loop_gain(channel, m_eap->coefficient(channel, channel & 1));
}

void SornMixer::publish_streaming()
{
    StreamingConfig config;
    // Streaming needs an attached port as well as enabled().
    config.enabled = m_port != nullptr && enabled();
    config.rate_hz = sample_rate_hz();
    // Dual wire only above 96 kHz: 176400 Hz qualifies, 96000 Hz does not.
    config.dual_wire = (m_profile.vendor_flags & kVendorFlagDualWire) != 0 && config.rate_hz > 96000;
    config.node_id = m_node_id;
    // Stream counts come from the lists, capped at register capacity. Channel and MIDI counts are
    // read back from the registers, so streaming sees any knob-altered values.
    config.tx_count = uint32_t(std::min<size_t>(m_tx_streams.size(), sorn::kMaxTxStreams));
    for (uint32_t i = 0; i < config.tx_count; ++i)
        config.tx[i] = {tx_channel(i), m_registers.quadlet(layout::tx_entry(i, sorn::TxEntry::audio_channels)),
                        m_registers.quadlet(layout::tx_entry(i, sorn::TxEntry::midi_ports))};
    config.rx_count = uint32_t(std::min<size_t>(m_rx_streams.size(), sorn::kMaxRxStreams));
    for (uint32_t i = 0; i < config.rx_count; ++i)
        config.rx[i] = {rx_channel(i), m_registers.quadlet(layout::rx_entry(i, sorn::RxEntry::audio_channels)),
                        m_registers.quadlet(layout::rx_entry(i, sorn::RxEntry::midi_ports))};
    // The bus rests its cycles while nothing streams: it hears when this mixer starts or stops.
    if (m_streaming->configure(config) && m_port)
        m_port->isoch_activity_changed();
}

void SornMixer::log_write(uint32_t byte_offset, uint32_t value)
{
    // Bounded like the notification log: at most kLogLimit entries, oldest dropped first.
    if (m_register_writes.size() == kLogLimit)
        m_register_writes.pop_front();
    m_register_writes.push_back({now_ns(), byte_offset, value});
}

} // namespace sim
