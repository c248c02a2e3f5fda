#pragma once
// The device's firmware loader: a command window at register offset 0x100000.
//
// A command is one write of its parameters at FL_PARAMETERS, one write of op | FL_OP_EXECUTE to
// FL_OPCODE, and a poll of the three status words (opcode, return status, progress) until the
// device clears FL_OP_EXECUTE; its result, if any, is then read at FL_PARAMETERS (memory data at
// FL_MEMORY_DATA). The operations are members of krel::sorn::device (krel_sorn_pal_device.h).

#include "krel_types.h"

namespace krel::sorn {

enum FL_OP_ENUM : uint32 {
    FL_OP_IMAGE_INFO = 0,
    FL_OP_IMAGE_DELETE = 1,
    FL_OP_IMAGE_CREATE = 2,
    FL_OP_UPLOAD = 3,
    FL_OP_UPLOAD_CHECKSUM = 4,
    FL_OP_RESET = 5,
    FL_OP_TEST = 6,
    FL_OP_FLASH_INFO = 7,
    FL_OP_MEMORY_READ = 8,
    FL_OP_RUNNING_VERSION = 10,
    FL_OP_GET_APP_INFO = 12,
};

// Set by the host to start a command, cleared by the device when it is done.
constexpr uint32 FL_OP_EXECUTE = 0x80000000;

// Register offsets of the loader window (from the device's register base).
enum FL_REGISTER : uint32 {
    FL_BASE = 0x100000,
    FL_OPCODE = 0x100004,
    FL_RETURN_STATUS = 0x100008,
    FL_PROGRESS = 0x10000C,
    FL_CAPABILITIES = 0x100010, // bit 0: create replaces an image of the same name
    FL_PARAMETERS = 0x10002C,   // parameters in, results out
    FL_MEMORY_DATA = 0x100034,  // the bytes of FL_OP_MEMORY_READ
};
// The block read before an upload: the whole status part of the window.
constexpr uint32 FL_STATUS_BLOCK_QUADLETS = 44;

// Progress word: bit 31 "the device reports progress", bits 24-27 the seconds allowed until the
// next change, bits 12-23 the total steps, bits 0-11 the steps done.
constexpr uint32 FL_PROGRESS_REPORTED = 0x80000000;
constexpr uint32 fl_progress_seconds(uint32 word) { return (word >> 24) & 0xF; }
constexpr uint32 fl_progress_total(uint32 word) { return (word >> 12) & 0xFFF; }
constexpr uint32 fl_progress_done(uint32 word) { return word & 0xFFF; }

// Time limits of the commands, in ms of the kit clock.
constexpr uint32 FL_TIMEOUT_INFO_MS = 5000;   // image info, running version, app info
constexpr uint32 FL_TIMEOUT_FLASH_MS = 20000; // create, delete
constexpr uint32 FL_TIMEOUT_UPLOAD_MS = 1000; // per chunk
constexpr uint32 FL_TIMEOUT_CHECKSUM_MS = 4000;
constexpr uint32 FL_TIMEOUT_TEST_MS = 8192;
constexpr uint32 FL_TIMEOUT_MEMORY_MS = 400; // flash info, memory read chunk

// Chunk sizes of uploads and memory reads, in bytes.
constexpr uint32 FL_UPLOAD_CHUNK = 1024;
constexpr uint32 FL_MEMORY_CHUNK = 4000;
// Image names are 16-byte fields.
constexpr uint32 FL_NAME_BYTES = 16;

} // namespace krel::sorn
