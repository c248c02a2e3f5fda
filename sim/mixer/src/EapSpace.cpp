/*
 * Simulates the chip's EAP register window on a QuadletWindow. The constructor lays out the
 * section directory, capabilities, unity mixer coefficients, router and stream blocks, and
 * standalone and application defaults, then marks the host-writable ranges and snapshots four
 * sections as the stored state. A bus write that touches the command quadlet goes through
 * command_written. That runs the command at once, or later through the BusScheduler when a delay
 * knob is set and a port is attached. m_command_epoch and m_busy let a restart, detach or later
 * command cancel a pending run. Reads that touch the peak section refresh it first. restart puts
 * the stored snapshot back.
 */
#include <sim/mixer/EapSpace.h>

#include "SimAssert.h"

#include <algorithm>

namespace sim {

namespace {

using eap::Section;
using Access = QuadletWindow::Access;

constexpr uint64_t kNanosecondsPerMillisecond = 1000000;
// One rise and fall of a moving peak.
constexpr uint64_t kPeakPeriod_ms = 2000;

std::vector<uint32_t> section_quadlets(const QuadletWindow& window, Section section)
{
    return window.quadlets(eap::section_offset(section), eap::section_bytes(section) / 4);
}

// Half-open ranges; a zero len never overlaps. Example: (4, 4) against (8, 4) gives 4 < 12 but not
// 8 < 8, so no overlap.
bool overlaps(uint32_t byte_offset, size_t len, uint32_t from, uint32_t bytes)
{
    return byte_offset < from + bytes && from < byte_offset + len;
}

} // namespace

EapSpace::EapSpace(const EapDescription& description, const MixerKnobs& knobs)
    : m_knobs(knobs)
    , m_window(eap::kWindowBytes)
{
    lay_out(description);
    // Taken after lay_out, so restart returns to these defaults until a store_flash command
    // replaces the snapshot.
    m_stored = snapshot();
}

void EapSpace::lay_out(const EapDescription& description)
{
    for (uint32_t s = 0; s < eap::kSectionCount; ++s) {
        // Directory: one quadlet pair per section at 8 * s, holding the section's offset in
        // quadlets and its size in quadlets.
        m_window.set_quadlet(8 * s, eap::kSectionPlaces[s].offset_bytes / 4);
        m_window.set_quadlet(8 * s + 4, eap::kSectionPlaces[s].quadlets);
    }
    m_window.set_quadlets(eap::section_offset(Section::capability),
                          {eap::kRouterCapability, eap::kMixerCapability, eap::kGeneralCapability, 0});

    // Every mixer starts with its channels at unity in both of its output rows.
    for (uint32_t m = 0; m < description.mixers.size() && 2 * m + 1 < eap::kMixerOutputs; ++m) {
        for (uint32_t i = 0; i < description.mixers[m].channels.size() && i < eap::kMixerInputs; ++i) {
            m_window.set_quadlet(eap::coefficient(i, 2 * m), eap::kUnityCoefficient);
            m_window.set_quadlet(eap::coefficient(i, 2 * m + 1), eap::kUnityCoefficient);
        }
    }

    const std::vector<uint32_t> router = router_block(description.routes);
    const std::vector<uint32_t> streams = stream_config_block(description.tx_streams, description.rx_streams);
    for (uint32_t mode = 0; mode < eap::kRateModes; ++mode) {
        m_window.set_quadlets(eap::current_router(mode), router);
        m_window.set_quadlets(eap::current_stream_config(mode), streams);
    }
    // The staging sections start as copies of the current blocks, so a load issued before the host
    // writes them reloads the same content.
    m_window.set_quadlets(eap::section_offset(Section::new_routing), router);
    m_window.set_quadlets(eap::section_offset(Section::new_stream_config), streams);

    // Standalone: sync source (internal), AES, ADAT and word-clock modes, rate (CLOCK 2, 48 kHz).
    m_window.set_quadlets(eap::section_offset(Section::standalone), {12, 0, 0, 0, 2, 0, 0, 0});
    // Application: its layout version, then nothing yet.
    m_window.set_quadlets(eap::section_offset(Section::application), {1, 0, 0, 0});

    // These are the only ranges this code marks writable: the command quadlet, the whole
    // coefficient grid and four settings or staging sections.
    m_window.set_access(eap::kCommand, 4, Access::writable);
    m_window.set_access(eap::coefficient(0, 0), 4 * eap::kMixerInputs * eap::kMixerOutputs, Access::writable);
    for (Section section : {Section::new_routing, Section::new_stream_config, Section::standalone, Section::application})
        m_window.set_access(eap::section_offset(section), eap::section_bytes(section), Access::writable);
}

EapSpace::Stored EapSpace::snapshot() const
{
    // The order must match Stored's fields, which apply reads back one by one.
    return {section_quadlets(m_window, Section::current_config), section_quadlets(m_window, Section::mixer),
            section_quadlets(m_window, Section::standalone), section_quadlets(m_window, Section::application)};
}

void EapSpace::apply(const Stored& stored)
{
    m_window.set_quadlets(eap::section_offset(Section::current_config), stored.current_config);
    m_window.set_quadlets(eap::section_offset(Section::mixer), stored.mixer);
    m_window.set_quadlets(eap::section_offset(Section::standalone), stored.standalone);
    m_window.set_quadlets(eap::section_offset(Section::application), stored.application);
}

void EapSpace::attached(fw::BusPort& port)
{
    m_scheduler.attach(port);
}

void EapSpace::detached()
{
    m_scheduler.detach();
    // A command whose completion was pending is lost; the chip comes back idle.
    if (m_busy) {
        // Bumping the epoch also makes any completion lambda that is still queued a no-op.
        ++m_command_epoch;
        m_busy = false;
        m_window.set_quadlet(eap::kCommand, command() & ~eap::kOpExecute);
    }
}

// Clears the command state and cancels pending work, then reinstates the stored snapshot. Sections
// outside the snapshot, such as new_routing and the peaks, keep their contents.
void EapSpace::restart()
{
    ++m_command_epoch;
    m_busy = false;
    m_window.set_quadlet(eap::kCommand, 0);
    m_window.set_quadlet(eap::kCommandReturn, 0);
    apply(m_stored);
}

fw::RCode EapSpace::read_wire(uint32_t byte_offset, uint8_t* data, size_t len)
{
    // Peaks are computed only when a read touches their section.
    if (overlaps(byte_offset, len, eap::section_offset(Section::peak), eap::section_bytes(Section::peak)))
        update_peaks();
    return m_window.read_wire(byte_offset, data, len);
}

fw::RCode EapSpace::write_wire(uint32_t byte_offset, const uint8_t* data, size_t len)
{
    // Read before the write so it can be put back.
    const uint32_t old_command = command();
    const fw::RCode rcode = m_window.write_wire(byte_offset, data, len);
    if (rcode != fw::RCode::complete || !overlaps(byte_offset, len, eap::kCommand, 4))
        return rcode;
    const uint32_t value = command();
    // The register of a command still running keeps its value: the chip takes one at a time.
    m_window.set_quadlet(eap::kCommand, old_command);
    // When idle, the written value is reinstated through command_written. A write while busy is
    // dropped whole, including its bits other than execute.
    if (!m_busy)
        command_written(value);
    return rcode;
}

void EapSpace::command_written(uint32_t value)
{
    m_window.set_quadlet(eap::kCommand, value);
    if ((value & eap::kOpExecute) == 0)
        return;
    // Each execute request gets a new epoch. The delayed run happens only if no later command,
    // restart or detach changed it in the meantime.
    const uint64_t epoch = ++m_command_epoch;
    m_busy = true;
    // With eap_silent the command never completes: the execute bit stays set and further command
    // writes are dropped until restart or detach.
    if (m_knobs.eap_silent)
        return;
    // Without a delay or a port, the command runs inside the write, so the host's next read
    // already sees the return code.
    if (m_knobs.eap_command_delay_ms == 0 || !m_scheduler.attached()) {
        execute(value);
        return;
    }
    m_scheduler.after_ms(m_knobs.eap_command_delay_ms, [this, epoch, value] {
        if (epoch == m_command_epoch && m_busy)
            execute(value);
    });
}

void EapSpace::execute(uint32_t value)
{
    m_executed.push_back(value);
    m_window.set_quadlet(eap::kCommandReturn, load(value));
    // The return code is written before the execute bit clears, so a host polling the command
    // quadlet sees the result once the bit drops.
    m_window.set_quadlet(eap::kCommand, value & ~eap::kOpExecute);
    m_busy = false;
}

uint32_t EapSpace::load(uint32_t value)
{
    const auto opcode = eap::Opcode(value & eap::kOpcodeMask);
    const bool with_streams = opcode == eap::Opcode::load_router_stream_config;
    // store_flash makes the current sections the state that restart restores. Any opcode other
    // than the two loads returns kReturnUnknownOpcode and changes nothing.
    if (opcode == eap::Opcode::store_flash) {
        m_stored = snapshot();
        return eap::kReturnOk;
    }
    if (opcode != eap::Opcode::load_router && !with_streams)
        return eap::kReturnUnknownOpcode;

    // Check both blocks before loading either, so a refused command changes nothing.
    const uint32_t routing = eap::section_offset(Section::new_routing);
    const uint32_t entries = m_window.quadlet(routing);
    if (entries > eap::kRouterEntries)
        return eap::kReturnBadRouter;
    const uint32_t streams = eap::section_offset(Section::new_stream_config);
    const uint32_t tx = m_window.quadlet(streams);
    const uint32_t rx = m_window.quadlet(streams + 4);
    // Stream counts are checked only when streams will be loaded.
    if (with_streams && (tx > eap::kMaxTxStreams || rx > eap::kMaxRxStreams))
        return eap::kReturnBadStreamConfig;

    const std::vector<uint32_t> router = m_window.quadlets(routing, 1 + entries);
    const std::vector<uint32_t> config = m_window.quadlets(streams, 2 + (tx + rx) * eap::kStreamEntryQuadlets);
    for (uint32_t mode = 0; mode < eap::kRateModes; ++mode) {
        // Only rate modes whose flag is set in the command are rewritten. The others keep their
        // current blocks.
        if ((value & eap::rate_flag(mode)) == 0)
            continue;
        // Entries past the new count are cleared, so a read of the whole router shows no stale
        // routes; the same for streams past the new counts.
        m_window.fill(eap::current_router(mode), 4 * eap::kRouterBlockQuadlets, 0);
        m_window.set_quadlets(eap::current_router(mode), router);
        if (with_streams) {
            m_window.fill(eap::current_stream_config(mode), 4 * eap::kStreamConfigQuadlets, 0);
            m_window.set_quadlets(eap::current_stream_config(mode), config);
        }
    }
    return eap::kReturnOk;
}

void EapSpace::update_peaks()
{
    const uint64_t now_ms = m_scheduler.now_ns() / kNanosecondsPerMillisecond;
    for (uint32_t entry = 0; entry < eap::kRouterEntries; ++entry) {
        uint32_t level;
        // Precedence for each entry: a pinned level, then an audio level, then a synthetic
        // triangle.
        if (auto pinned = m_pinned_peaks.find(entry); pinned != m_pinned_peaks.end()) {
            level = pinned->second;
        } else if (auto audio = m_audio_peaks.find(entry); audio != m_audio_peaks.end()) {
            level = audio->second;
        } else {
            // A triangle from 0 to 3000 and back, each entry a little behind the one before.
            const uint64_t phase = (now_ms + 137 * entry) % kPeakPeriod_ms;
            const uint64_t half = kPeakPeriod_ms / 2;
            // Example: entry 0 at 500 ms has phase 500 and level 500 * 3000 / 1000 = 1500. At 1500
            // ms, 2000 - 1500 = 500 gives 1500 again. Entry 1 runs 137 ms ahead.
            level = uint32_t((phase < half ? phase : kPeakPeriod_ms - phase) * 3000 / half);
        }
        m_window.set_quadlet(eap::peak(entry), level << eap::kPeakLevelShift);
    }
}

uint32_t EapSpace::coefficient(uint32_t input, uint32_t output) const
{
    SIM_ASSERT(input < eap::kMixerInputs && output < eap::kMixerOutputs);
    return m_window.quadlet(eap::coefficient(input, output));
}

std::vector<uint32_t> EapSpace::router(uint32_t rate_mode) const
{
    SIM_ASSERT(rate_mode < eap::kRateModes);
    const uint32_t entries = m_window.quadlet(eap::current_router(rate_mode));
    // The count is clamped to kRouterEntries, so the returned block never exceeds the router's
    // size whatever the count quadlet holds.
    return m_window.quadlets(eap::current_router(rate_mode), 1 + std::min(entries, eap::kRouterEntries));
}

std::vector<uint32_t> EapSpace::stream_config(uint32_t rate_mode) const
{
    SIM_ASSERT(rate_mode < eap::kRateModes);
    const uint32_t at = eap::current_stream_config(rate_mode);
    // Each direction is clamped to its own maximum before the entry quadlets are counted.
    const uint32_t streams = std::min(m_window.quadlet(at), eap::kMaxTxStreams)
        + std::min(m_window.quadlet(at + 4), eap::kMaxRxStreams);
    return m_window.quadlets(at, 2 + streams * eap::kStreamEntryQuadlets);
}

void EapSpace::set_peak(uint32_t router_entry, uint32_t level)
{
    SIM_ASSERT(router_entry < eap::kRouterEntries && level <= eap::kPeakLevelMax);
    // Pinned levels must be in range and override audio levels until release_peaks. set_audio_peak
    // instead clamps its level.
    m_pinned_peaks[router_entry] = level;
}

void EapSpace::set_audio_peak(uint32_t router_entry, uint32_t level)
{
    SIM_ASSERT(router_entry < eap::kRouterEntries);
    m_audio_peaks[router_entry] = std::min(level, eap::kPeakLevelMax);
}

void EapSpace::release_peaks()
{
    // Only pinned levels are cleared; audio levels stay and take over again.
    m_pinned_peaks.clear();
}

void EapSpace::set_saturation(uint32_t bits)
{
    m_window.set_quadlet(eap::kSaturation, bits);
}

} // namespace sim
