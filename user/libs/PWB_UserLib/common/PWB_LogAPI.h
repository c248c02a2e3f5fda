#pragma once

// The log API every deliverable shares: two channels, categories, message ids, the flag
// pointers and the category guard. The kernel driver's PWB_DriverLib and the user-space
// PWB_UserLib each define the functions and flag pointers below under these names; a program
// links exactly one of them. <IOKit/IOReturn.h> is the including side's own (kernel or user).
//
// Every log call is guarded by the category test: post only when all bits of the category are
// set in the word the channel's flag pointer names. The post functions never test the word.
//
//     if (krel::PWB_StdEnabled(kPWBCatTrace))
//         krel::PWB_StdMsg(kPWBCatTrace, krel::PWB_MessageId(file, __LINE__), a0, a1, 0, 0);
//
// or, equivalently, PWB_STD_MSG(kPWBCatTrace, file, a0, a1, 0, 0).

#include "PWB_LogLayout.h"

#include <IOKit/IOReturn.h>

#include <cstdint>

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

namespace krel {

// Each channel's enable word while connected; the zero word of a static null state otherwise.
// They change only under the open/close lock and are read without it, from any thread.
extern volatile uint32_t* volatile g_PWB_Std_Log_Flags;
extern volatile uint32_t* volatile g_PWB_Rlt_Log_Flags;

// Adds one open reference; the first connects to the log service. Every open needs its close.
IOReturn PWB_OpenConnection();

// Drops one open reference; the last sends both flag pointers back to the null states.
// kIOReturnError without an open reference.
IOReturn PWB_CloseConnection();

// Post one message on the standard or the real-time channel; no result. Call only after the
// category guard passed.
void PWB_StdMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3);
void PWB_RltMsg(uint32_t category, uint32_t messageId, int64_t a0, int64_t a1, int64_t a2, int64_t a3);

// (source-file number << 13) | source line (below 8192).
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
