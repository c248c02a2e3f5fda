#pragma once

// The plug-in's log posts: the user-space log client (PWB_UserLib) and the plug-in's file
// numbers. Every post of the plug-in goes through the two macros below, guarded by its category,
// so the log client can be swapped here alone.
//
//     SORN_MIDI_STD(kPWBCatMIDI | kPWBCatTrace, kSornMIDIDriverFile, a0, a1, a2, a3);
//     SORN_MIDI_RLT(kPWBCatMIDI | kPWBCatError, kSornMIDIDriverFile, a0, a1, a2, a3);

#include "PWB_UserLib.h"

constexpr uint32_t kSornMIDIDriverFile = kPWBFileSornMIDIDriver;
constexpr uint32_t kSornMIDIDeviceManagerFile = kPWBFileSornMIDIDeviceManager;

#define SORN_MIDI_STD(category, file, a0, a1, a2, a3) \
    PWB_STD_MSG((category), (file), int64_t(a0), int64_t(a1), int64_t(a2), int64_t(a3))
#define SORN_MIDI_RLT(category, file, a0, a1, a2, a3) \
    PWB_RLT_MSG((category), (file), int64_t(a0), int64_t(a1), int64_t(a2), int64_t(a3))
