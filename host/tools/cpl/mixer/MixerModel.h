#pragma once
// The mixer model of one device: per rate mode the router (as described, as active with the
// direct-out substitutions, and the direct-out alternative) and the stream configuration; per
// mixer its channels, master, labels and mute, solo and direct-out state; the coefficient rows
// last computed for the device. Plain data, no framework: the Blender owns one, the description
// reader fills it and the mixer law turns it into device writes.
//
// The router and stream blocks have the byte layout the kit's router_write and
// stream_config_write take.

#include <krel_types.h>

#include <cstddef>

namespace mixer {

using krel::uint32;

constexpr int kRateModeCount = 3;
constexpr int kMaxRoutes = 256;
constexpr int kMaxStreamChannels = 6;
constexpr int kMaxMixers = 18;
constexpr int kMixersWithRows = 8;   // coefficient rows exist for mixers 0-7 only
constexpr int kRowInputs = 18;       // inputs of one coefficient row
constexpr int kMaxChannels = 32;
constexpr int kMaxLabels = 8;
constexpr int kPeakCount = 34;       // peak values the mixer page reads
constexpr int kMaxGainIndex = 130;
constexpr int kMaxPan = 50;
constexpr uint32 kUnity = 0x4000;    // coefficient of 0 dB
constexpr uint32 kRateModeBit = 0x10000; // bit 16 + n: rate mode n present
constexpr uint32 kRateModesExecute = 0x80000000;

struct RouterBlock {
    uint32 count;
    uint32 entries[kMaxRoutes];
};
static_assert(sizeof(RouterBlock) == 1028);

struct StreamChannelEntry {
    uint32 audioSequences;
    uint32 midiSequences;
    char names[256]; // each name ended by a backslash, the rest zero
    uint32 ac3Caps;
};
static_assert(sizeof(StreamChannelEntry) == 268);

struct StreamConfigBlock {
    uint32 tx;
    uint32 rx;
    StreamChannelEntry channels[kMaxStreamChannels];
};
static_assert(sizeof(StreamConfigBlock) == 8 + 6 * 268);

struct RateModeConfig {
    RouterBlock activeRouter;
    RouterBlock routes;
    RouterBlock diroutRoutes;
    StreamConfigBlock streamConfig;
};

struct MixerChannelState {
    int gainIndex;
    float gainCoefficient;
    int pan;
    int peakId;
    float level; // meter factor; below 0 while not yet reported
    char name[16];
    int xOffset;
};

struct MasterState {
    int gainIndex;
    float gainCoefficient;
    uint32 muting;
    int peakId0;
    int peakId1;
    char name[16];
    int xOffset;
};

struct MixerState {
    char name[16];
    char description[64];
    int numChannels;
    MixerChannelState channels[kMaxChannels];
    MasterState master;
    int labelCount;
    char labelNames[kMaxLabels][32];
    int labelXOffsets[kMaxLabels];
    uint32 mutes;
    uint32 wasMuted;
    uint32 solos;
    int directOut;
    int diroutPairs[kRateModeCount][2];
};

struct MixerModel {
    uint32 rateModes = 0;
    int numMixers = 0;
    // Bit m: mixer m was read from the description (only those are written back).
    uint32 mixersRead = 0;
    RateModeConfig modes[kRateModeCount] = {};
    MixerState mixers[kMaxMixers] = {};
    uint32 coefficientRows[kMixersWithRows][2][kRowInputs] = {};

    // Everything empty: no rate mode, no mixer, zero rows.
    void clear();
    bool hasRateMode(int n) const { return (rateModes & (kRateModeBit << n)) != 0; }
};

// The fader positions' gains in dB (position 0 is shown as "-inf", 101 is 0 dB).
extern const float gainTableDb[kMaxGainIndex + 1];
// 10 ^ (dB / 20) of each position: the power in double precision, the quotient and the result in
// single precision.
float gainCoefficientOf(int gainIndex);

// Copies `text` (UTF-8) into a zero-terminated field of `room` bytes, cut at a character
// boundary when it is too long; the rest of the field is zero.
void copyText(char* field, std::size_t room, const char* text);

} // namespace mixer
