#pragma once

// The user-space log API (control panel, MIDI plug-in): the log API every deliverable shares
// (PWB_LogAPI.h), carried to the outside driver log service through an IOKit user-client
// connection of type 0. Without the service everything runs the same and nothing is logged.
//
// User specifics:
// - krel::PWB_OpenConnection: the first open finds the service by class name, checks its
//   protocol version and maps both channels' log states to read their enable words; the flag
//   pointers then name those words. kIOReturnError without a service (flags read 0),
//   kPWBReturnBadMessageID on a protocol mismatch, the platform call's own result when the
//   version call or a mapping fails, kIOReturnNoMemory when the lock cannot be made. Any
//   thread; open and close nest, every open needs its close.
// - krel::PWB_StdMsg / krel::PWB_RltMsg: one call into the service per message, no lock,
//   any thread at once; the result is dropped. Without a connection nothing happens.
// - The log states stay mapped for the life of the process: a thread that read a flag pointer
//   just before the last close may still read through it.

#include "PWB_LogAPI.h"

#include <cstdint>

// The platform's result for a message of the wrong protocol (kIOReturnBadMessageID), which the
// user-side IOKit names do not declare.
constexpr IOReturn kPWBReturnBadMessageID = static_cast<IOReturn>(0xE00002C6u);

// Source-file numbers of the MIDI plug-in's messages; a message id is (file << 13) | line.
// The device access kit's numbers (1001 to 1007) live with the kit.
enum PWBUserFile : uint32_t {
    kPWBFileSornMIDIDriver = 290,
    kPWBFileSornMIDIDeviceManager = 291,
};
