#pragma once

// The kernel driver's log API: a reference-counted connection to the outside driver log
// service and lock-free posting of trace messages into the entry rings it lends.
//
// Every log call is guarded by the category test: post only when all bits of the category are
// set in the word the channel's flag pointer names. The post functions never test the word.
//
//     if (krel::PWB_StdEnabled(kPWBCatTrace))
//         krel::PWB_StdMsg(kPWBCatTrace, krel::PWB_MessageId(kPWBFileSornInterfaceDevice, __LINE__),
//                          a0, a1, 0, 0);
//
// or, equivalently, PWB_STD_MSG(kPWBCatTrace, kPWBFileSornInterfaceDevice, a0, a1, 0, 0).

#include "PWB_LogLayout.h"

#include <IOKit/IOReturn.h>

#include <cstdint>

// Channel tags: the four characters "STND" and "REAL" read as a host-order uint32.
constexpr uint32_t kPWBTagStd = 0x444E5453;
constexpr uint32_t kPWBTagRlt = 0x4C414552;

// Categories: one level bit, optionally OR-ed with one module bit.
constexpr uint32_t kPWBCatError = 0x40;
constexpr uint32_t kPWBCatWarning = 0x80;
constexpr uint32_t kPWBCatTrace = 0x100;
constexpr uint32_t kPWBCatDetail = 0x200;
constexpr uint32_t kPWBCatStreaming = 0x400;
constexpr uint32_t kPWBCatEngine = 0x1000;
constexpr uint32_t kPWBCatMIDI = 0x4000;
constexpr uint32_t kPWBCatDeviceAccess = 0x10000;
// Real-time messages about one stream: the base plus the stream index (0 to 15).
constexpr uint32_t kPWBCatStreamRx = 0x20;
constexpr uint32_t kPWBCatStreamTx = 0x30;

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

namespace krel {

// Each channel's enable word while connected; the zero word of a static null state otherwise.
// They change only under the open/close lock and are read without it, from any context.
extern volatile uint32_t* volatile g_PWB_Std_Log_Flags;
extern volatile uint32_t* volatile g_PWB_Rlt_Log_Flags;

// Adds one open reference; the first finds the log service (waiting up to 1 s) and fetches both
// channels' log states. kIOReturnError without a service, kIOReturnBadMessageID on a protocol
// mismatch, kIOReturnNoMemory when the lock cannot be made. Thread context only (it blocks).
IOReturn PWB_OpenConnection();

// Drops one open reference; the last forgets the service and sends both flag pointers back to
// the null states. kIOReturnError without an open reference. Thread context only.
IOReturn PWB_CloseConnection();

// Write one entry into the standard or the real-time channel's ring. No lock, no blocking, no
// allocation: callable from any context, including FireWire and isochronous callbacks. Call
// only after the category guard passed.
void PWB_StdMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3);
void PWB_RltMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3);

constexpr uint32_t PWB_MessageId(uint32_t file, uint32_t line)
{
    return (file << 13) | (line & 0x1FFF);
}

// The category guard: all bits of `category` set in the channel's enable word.
inline bool PWB_StdEnabled(uint32_t category)
{
    return (*g_PWB_Std_Log_Flags & category) == category;
}

inline bool PWB_RltEnabled(uint32_t category)
{
    return (*g_PWB_Rlt_Log_Flags & category) == category;
}

} // namespace krel

// Guarded posting with the id built from the file number and the calling line.
#define PWB_STD_MSG(category, file, a0, a1, a2, a3)                                               \
    do {                                                                                          \
        static_assert(__LINE__ < 8192, "a message id holds lines below 8192");                     \
        if (krel::PWB_StdEnabled(category))                                                       \
            krel::PWB_StdMsg((category), krel::PWB_MessageId((file), __LINE__), (a0), (a1), (a2), \
                             (a3));                                                               \
    } while (0)

#define PWB_RLT_MSG(category, file, a0, a1, a2, a3)                                               \
    do {                                                                                          \
        static_assert(__LINE__ < 8192, "a message id holds lines below 8192");                     \
        if (krel::PWB_RltEnabled(category))                                                       \
            krel::PWB_RltMsg((category), krel::PWB_MessageId((file), __LINE__), (a0), (a1), (a2), \
                             (a3));                                                               \
    } while (0)
