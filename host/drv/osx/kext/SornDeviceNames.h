#pragma once
// Texts and orderings that the driver derives from device registers. Pure functions: no state,
// no allocation, callable from any thread. Every output is bounded by its array and always
// NUL-terminated, whatever the device reported.

#include <cstdint>

#include "SornRegisterMap.h"

constexpr uint32_t kSornSyncSourceCount = 13;
constexpr uint32_t kSornClockSourceNameBytes = 256;

using SornChannelNames = char[kSORN_MAX_CHANNEL_NAMES][kSORN_CHANNEL_NAME_BYTES];
using SornClockSourceNames = char[kSornSyncSourceCount][kSornClockSourceNameBytes];

// Splits a stream entry's 256-byte names field (each name followed by a backslash) into `names`,
// stopping after `audio_channels` names (at most 64). Names not reached stay empty. A name of 32
// or more characters is cut at 31, ends the split and makes the result false.
bool SornSplitChannelNames(const char* field, uint32_t audio_channels, SornChannelNames& names);

// Splits a device's 256-byte clock-source names field at each backslash into the names of SYNC
// 0, 1, 2 ... Parsing stops after the 13th name or the 256th character; names beyond the last
// one parsed keep their text. A name is cut at 255 characters so that every entry stays a
// terminated text even when the device sends no backslash at all.
void SornParseClockSourceNames(const char* field, SornClockSourceNames& names);

// Builds a clock-source names field from the driver's names: each followed by a backslash, then
// one more backslash; bounded appends that stop at 256 bytes (the field need not end in a NUL).
void SornBuildClockSourceNames(const SornClockSourceNames& names, char (&field)[kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES]);

// Sort key of one slot for the device order: ascending priority, then ascending GUID. A free
// slot counts as priority 0 and GUID all ones.
struct SornOrderKey {
    uint32_t priority;
    uint64_t guid;
};

// Puts the slots 0..4 in device order with a bubble sort of at most four passes (a pass without
// a swap ends it).
void SornSortDeviceOrder(const SornOrderKey (&keys)[5], uint32_t (&order)[5]);
