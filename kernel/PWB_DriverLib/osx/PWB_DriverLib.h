#pragma once

// The kernel driver's log API: a reference-counted connection to the outside driver log
// service and lock-free posting of trace messages into the entry rings it lends. The names,
// categories, flag pointers and guard are the log API every deliverable shares (PWB_LogAPI.h);
// this library defines them for the kernel.
//
// Kernel specifics:
// - krel::PWB_OpenConnection: the first open finds the log service (waiting up to 1 s) and
//   fetches both channels' log states. kIOReturnError without a service, kIOReturnBadMessageID
//   on a protocol mismatch, kIOReturnNoMemory when the lock cannot be made. Thread context
//   only (it blocks); so is krel::PWB_CloseConnection.
// - krel::PWB_StdMsg / krel::PWB_RltMsg write one entry into the channel's ring. No lock, no
//   blocking, no allocation: callable from any context, including FireWire and isochronous
//   callbacks.

#include "PWB_LogAPI.h"

#include <cstdint>

// Source-file numbers of the kernel driver's modules; a message id is (file << 13) | line.
enum PWBKernelFile : uint32_t {
    kPWBFileSornInterfaceDevice = 200,
    kPWBFileSornInterfaceStreams = 201,
    kPWBFileSornInterfaceDevice_X = 202,
    kPWBFileSorn1394AudioDevice = 203,
    kPWBFileSorn1394AudioClip = 204,
    kPWBFileSorn1394AudioEngine = 205,
    kPWBFileSorn1394AudioEngineUserClient = 206,
    kPWBFileSorn1394AudioUserClient = 207,
    kPWBFileSornInterfaceCPLSupport = 208,
    kPWBFileSornIsochPort = 209,
    kPWBFileSorn1394AudioStream = 210,
};
