/*
 * Writes the power-on image of the mixer's register window into a register space. The whole window
 * is zeroed and made read-only first. Then the section table, the global registers and both stream
 * sections are written, and the host-writable quadlets are opened again. lay_out_streams also runs
 * on its own to rebuild one direction when its streams change, and fits is the precondition both
 * paths assert. Knobs bend the image: a section offset can point past the window, counts can be
 * overstated, and the global section can be shortened.
 */
#include <sim/mixer/RegisterLayout.h>

#include <sim/mixer/TextPacking.h>

#include "SimAssert.h"

namespace sim::layout {

namespace {

using sorn::GlobalRegister;
using sorn::SectionTable;
using sorn::StreamSection;
using Access = SornRegisterSpace::Access;

constexpr uint32_t kPowerOnClockIndex = 2; // 48 kHz

// Only the section the knob names gets the out-of-window offset; with SectionPastWindow::tx, the
// global and rx offsets stay normal.
uint32_t section_offset(SectionPastWindow past_window, SectionPastWindow which, uint32_t offset_quadlets)
{
    return past_window == which ? kPastWindowOffsetQuadlets : offset_quadlets;
}

std::string names_text(const StreamProfile& stream)
{
    // Stream names use the open-ended list form, and this same text is what fits measures against
    // kNamesBytes.
    return backslash_list(stream.channel_names, ListEnd::open);
}

void zero(SornRegisterSpace& space, uint32_t byte_offset, uint32_t bytes)
{
    for (uint32_t offset = byte_offset; offset < byte_offset + bytes; offset += 4)
        space.set_quadlet(offset, 0);
}

} // namespace

// False when the direction cannot hold that many streams, or when any stream's name list is too
// long for its field.
bool fits(Direction direction, const std::vector<StreamProfile>& streams)
{
    if (streams.size() > max_streams(direction))
        return false;
    for (const auto& stream : streams) {
        if (names_text(stream).size() > sorn::kNamesBytes)
            return false;
    }
    return true;
}

void lay_out_registers(SornRegisterSpace& space, const MixerProfile& profile, const MixerKnobs& knobs)
{
    const SectionPastWindow past = knobs.section_past_window;
    // A knob value of zero means the standard global section size.
    const uint32_t global_quadlets = knobs.global_section_quadlets ? knobs.global_section_quadlets
                                                                    : sorn::kGlobalSectionQuadlets;

    // Every quadlet not written below therefore reads zero and refuses bus writes; writable ones
    // are opened one by one further down.
    zero(space, 0, sorn::kRegisterWindowBytes);
    space.set_access(0, sorn::kRegisterWindowBytes, Access::read_only);

    space.set_quadlet(section_table(SectionTable::global_offset),
                      section_offset(past, SectionPastWindow::global, kGlobalOffsetQuadlets));
    space.set_quadlet(section_table(SectionTable::global_size), global_quadlets);
    space.set_quadlet(section_table(SectionTable::tx_offset),
                      section_offset(past, SectionPastWindow::tx, kTxOffsetQuadlets));
    space.set_quadlet(section_table(SectionTable::rx_offset),
                      section_offset(past, SectionPastWindow::rx, kRxOffsetQuadlets));

    space.set_octlet(global(GlobalRegister::owner), sorn::kOwnerNone);
    space.set_text(global(GlobalRegister::nickname), sorn::kNicknameBytes, profile.nickname);
    space.set_quadlet(global(GlobalRegister::clock_select),
                      sorn::clock_select_value(kPowerOnClockIndex, sorn::kSyncInternal));
    space.set_quadlet(global(GlobalRegister::version), knobs.version ? knobs.version : profile.version);
    space.set_quadlet(global(GlobalRegister::clock_capabilities), profile.clock_capabilities);
    // Unlike the stream name lists, the clock source list is closed at its end.
    const std::string source_names = backslash_list(profile.clock_source_names, ListEnd::closed);
    SIM_ASSERT(source_names.size() <= sorn::kNamesBytes);
    space.set_text(global(GlobalRegister::clock_source_names), sorn::kNamesBytes, source_names);
    space.set_quadlet(global(GlobalRegister::vendor_flags), profile.vendor_flags);
    space.set_quadlet(global(GlobalRegister::vendor_speed), profile.vendor_speed);
    space.set_quadlet(global(GlobalRegister::vendor_input_latency), profile.vendor_input_latency_frames);
    space.set_quadlet(global(GlobalRegister::vendor_output_latency), profile.vendor_output_latency_frames);
    space.set_quadlet(global(GlobalRegister::vendor_priority), profile.vendor_priority);
    // A chip with a shorter global section has nothing past its end.
    zero(space, global(GlobalRegister::owner) + 4 * global_quadlets, 4 * (sorn::kGlobalSectionQuadlets - global_quadlets));

    space.set_access(global(GlobalRegister::nickname), sorn::kNicknameBytes, Access::writable);
    space.set_access(global(GlobalRegister::clock_select), 4, Access::writable);
    space.set_access(global(GlobalRegister::enable), 4, Access::writable);

    lay_out_streams(space, Direction::tx, profile.tx_streams, knobs);
    lay_out_streams(space, Direction::rx, profile.rx_streams, knobs);
}

void lay_out_streams(SornRegisterSpace& space, Direction direction, const std::vector<StreamProfile>& streams,
                     const MixerKnobs& knobs)
{
    SIM_ASSERT(fits(direction, streams));
    const bool tx = direction == Direction::tx;
    const uint32_t capacity = max_streams(direction);
    const uint32_t entry_bytes = 4 * sorn::kStreamEntryQuadlets;

    // The count register can overstate the streams. With two tx streams and tx_count_three set, it
    // reads 3 and the section size covers three entries, but only two entries are filled and the
    // third stays zero.
    uint32_t reported = uint32_t(streams.size());
    if (tx && knobs.tx_count_three)
        reported = 3;
    if (!tx && knobs.rx_count_five)
        reported = 5;
    // Two header quadlets, the count and the entry size, followed by the reported entries.
    const uint32_t section_quadlets = 2 + reported * sorn::kStreamEntryQuadlets;

    space.set_quadlet(section_table(tx ? SectionTable::tx_size : SectionTable::rx_size), section_quadlets);
    space.set_quadlet(stream_section(direction, StreamSection::number), reported);
    space.set_quadlet(stream_section(direction, StreamSection::entry_size), sorn::kStreamEntryQuadlets);

    const uint32_t first_entry = stream_section(direction, StreamSection::first_entry);
    // The whole capacity is cleared and closed, not just the new entries, so a rebuild with fewer
    // streams leaves no stale entries or writable quadlets behind. It also returns every channel
    // register of this direction to kChannelNone, dropping channels the host had set.
    zero(space, first_entry, capacity * entry_bytes);
    space.set_access(first_entry, capacity * entry_bytes, Access::read_only);

    for (uint32_t n = 0; n < streams.size(); ++n) {
        // A copy, so the knob changes below alter only what reaches the registers, not the
        // caller's list.
        StreamProfile stream = streams[n];
        if (n == 0 && knobs.counts_above_tables) {
            stream.audio_channels = kOversizedAudioChannels;
            stream.midi_ports = kOversizedMidiPorts;
        }
        if (n == 0 && tx && knobs.long_channel_name && !stream.channel_names.empty())
            stream.channel_names[0] = kLongChannelName;
        const std::string names = names_text(stream);
        // fits checked the streams as given; this catches a name made too long by the
        // long_channel_name knob.
        SIM_ASSERT(names.size() <= sorn::kNamesBytes);

        if (tx) {
            space.set_quadlet(tx_entry(n, sorn::TxEntry::channel), sorn::kChannelNone);
            space.set_quadlet(tx_entry(n, sorn::TxEntry::audio_channels), stream.audio_channels);
            space.set_quadlet(tx_entry(n, sorn::TxEntry::midi_ports), stream.midi_ports);
            space.set_text(tx_entry(n, sorn::TxEntry::names), sorn::kNamesBytes, names);
            // In a tx entry only the channel and speed quadlets take bus writes; in an rx entry,
            // the channel and seq_start quadlets.
            space.set_access(tx_entry(n, sorn::TxEntry::channel), 4, Access::writable);
            space.set_access(tx_entry(n, sorn::TxEntry::speed), 4, Access::writable);
        } else {
            space.set_quadlet(rx_entry(n, sorn::RxEntry::channel), sorn::kChannelNone);
            space.set_quadlet(rx_entry(n, sorn::RxEntry::audio_channels), stream.audio_channels);
            space.set_quadlet(rx_entry(n, sorn::RxEntry::midi_ports), stream.midi_ports);
            space.set_text(rx_entry(n, sorn::RxEntry::names), sorn::kNamesBytes, names);
            space.set_access(rx_entry(n, sorn::RxEntry::channel), 4, Access::writable);
            space.set_access(rx_entry(n, sorn::RxEntry::seq_start), 4, Access::writable);
        }
    }
}

} // namespace sim::layout
