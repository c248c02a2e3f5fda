#pragma once
// Where the simulated chip puts its sections inside the register window, and how a profile and
// the knobs turn into register contents.
//
//   quadlet   0: section table (10)
//   quadlet  10: global section (95)
//   quadlet 105: TX section (2 + 2 entries of 70)
//   quadlet 247: RX section (2 + 4 entries of 70), ending at quadlet 529 of 1024

#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/MixerProfile.h>
#include <sim/mixer/SornRegisterMap.h>
#include <sim/mixer/SornRegisterSpace.h>

#include <cstdint>
#include <vector>

namespace sim::layout {

constexpr uint32_t kGlobalOffsetQuadlets = sorn::kSectionTableQuadlets;
constexpr uint32_t kTxOffsetQuadlets = kGlobalOffsetQuadlets + sorn::kGlobalSectionQuadlets;
constexpr uint32_t kRxOffsetQuadlets = kTxOffsetQuadlets + 2 + sorn::kMaxTxStreams * sorn::kStreamEntryQuadlets;
constexpr uint32_t kEndQuadlets = kRxOffsetQuadlets + 2 + sorn::kMaxRxStreams * sorn::kStreamEntryQuadlets;
static_assert(kEndQuadlets <= SornRegisterSpace::kQuadlets);
// A section offset that points past the window (byte 0x4000), used by SectionPastWindow.
constexpr uint32_t kPastWindowOffsetQuadlets = 0x1000;
static_assert(kPastWindowOffsetQuadlets >= SornRegisterSpace::kQuadlets);

enum class Direction { tx, rx };

// Byte offsets inside the register window.
constexpr uint32_t section_table(sorn::SectionTable field)
{
    return uint32_t(field);
}
constexpr uint32_t global(sorn::GlobalRegister reg)
{
    return 4 * kGlobalOffsetQuadlets + uint32_t(reg);
}
constexpr uint32_t stream_section(Direction direction, sorn::StreamSection field)
{
    return 4 * (direction == Direction::tx ? kTxOffsetQuadlets : kRxOffsetQuadlets) + uint32_t(field);
}
constexpr uint32_t tx_entry(uint32_t stream, sorn::TxEntry reg)
{
    return stream_section(Direction::tx, sorn::StreamSection::first_entry) + stream * 4 * sorn::kStreamEntryQuadlets
        + uint32_t(reg);
}
constexpr uint32_t rx_entry(uint32_t stream, sorn::RxEntry reg)
{
    return stream_section(Direction::rx, sorn::StreamSection::first_entry) + stream * 4 * sorn::kStreamEntryQuadlets
        + uint32_t(reg);
}

constexpr uint32_t max_streams(Direction direction)
{
    return direction == Direction::tx ? sorn::kMaxTxStreams : sorn::kMaxRxStreams;
}

// Whether a stream configuration fits the chip: no more streams than the section has room for,
// every names list within its 256 bytes.
bool fits(Direction direction, const std::vector<StreamProfile>& streams);

// Fills the whole window from the profile and the knobs. The owner is left free and the clock
// at its power-on value (48 kHz, internal); SornMixer sets the live registers after this.
void lay_out_registers(SornRegisterSpace& space, const MixerProfile& profile, const MixerKnobs& knobs);

// Rewrites one stream section (number, size, entries, access marks) and its section-table
// size. Host-written registers of the entries start over (channel none, speed and sequence
// start 0). The streams must fit.
void lay_out_streams(SornRegisterSpace& space, Direction direction, const std::vector<StreamProfile>& streams,
                     const MixerKnobs& knobs);

} // namespace sim::layout
