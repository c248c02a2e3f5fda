#pragma once
// The kit's trace messages for the driver log service.
//
// Every message is a category (a level bit and the device-access module bit), a message id
// (source-file number << 13 | line of the call) and four 64-bit arguments, posted only when all
// bits of the category are enabled:
//
//     KREL_SORN_LOG(kLogTrace, kLogFileBus, this, 0, 0, 0);
//
// Messages go to the driver log service through the log API (PWB_LogAPI.h): the standard
// channel's enable word decides, and the program's log client posts. A program links one client:
// the user-space PWB_UserLib, or, where the kernel runs in the same process (tests), the driver's.
// Without a log service every enable word reads 0 and nothing is posted.
//
// The system object holds one reference to the log connection for its whole life
// (open_connection / close_connection).
//
// Threads: any thread; posting takes no kit lock.

#include "krel_types.h"

namespace krel::sorn::log {

// Levels and the module bit of the device access kit.
constexpr uint32 kCatError = 0x40;
constexpr uint32 kCatTrace = 0x100;
constexpr uint32 kCatDetail = 0x200;
constexpr uint32 kCatDeviceAccess = 0x10000;

// Source-file numbers of the kit's messages.
enum file_number : uint32 {
    kFileDevice = 1001,
    kFileSystemTemplate = 1002,
    kFileBusTemplate = 1003,
    kFileBusFetch = 1004,
    kFileSystem = 1006,
    kFileBus = 1007,
};

constexpr uint32 message_id(uint32 file, uint32 line) { return file << 13 | (line & 0x1FFF); }

// One reference to the log connection: true when taken (the caller then gives it back with
// close_connection); false without a log service. Counted so that a test can see the system hold
// one.
bool open_connection();
void close_connection();
int connection_count();

bool enabled(uint32 category);
void post(uint32 category, uint32 id, int64 a0, int64 a1, int64 a2, int64 a3);

} // namespace krel::sorn::log

// Kit categories: traces, per-request details and errors of the device-access module.
#define KREL_SORN_LOG(category, file, a0, a1, a2, a3)                                            \
    do {                                                                                         \
        if (::krel::sorn::log::enabled(category))                                                \
            ::krel::sorn::log::post(category, ::krel::sorn::log::message_id(file, __LINE__),     \
                                    (::krel::int64)(a0), (::krel::int64)(a1),                    \
                                    (::krel::int64)(a2), (::krel::int64)(a3));                   \
    } while (false)
#define KREL_SORN_TRACE(file, a0, a1, a2, a3)                                                    \
    KREL_SORN_LOG(::krel::sorn::log::kCatDeviceAccess | ::krel::sorn::log::kCatTrace, file, a0, a1, a2, a3)
#define KREL_SORN_DETAIL(file, a0, a1, a2, a3)                                                   \
    KREL_SORN_LOG(::krel::sorn::log::kCatDeviceAccess | ::krel::sorn::log::kCatDetail, file, a0, a1, a2, a3)
#define KREL_SORN_ERROR(file, a0, a1, a2, a3)                                                    \
    KREL_SORN_LOG(::krel::sorn::log::kCatDeviceAccess | ::krel::sorn::log::kCatError, file, a0, a1, a2, a3)
