#pragma once
// The firmware loader's command window as the simulated chip lays it out: register offsets,
// opcodes, return statuses, the progress word and the result records. Pure constants; no state.
//
// Offsets are byte offsets inside the loader window (bus address 0xFFFF_E010_0000 + offset).
// A command is: parameters written at `parameters`, then opcode | kOpExecute written to
// `opcode`; the chip clears kOpExecute when the command is done and leaves its result at
// `parameters` (memory data at `memory_data`) and its return status at `status`.

#include <cstdint>

namespace sim::loader {

// The window holds the status words, the parameter area and the 4000 bytes of memory data.
constexpr uint32_t kWindowBytes = 0x1000;

enum class LoaderRegister : uint32_t {
    first_word = 0x00,
    opcode = 0x04, // FL_OP_ENUM in bits 0-30, kOpExecute in bit 31
    status = 0x08, // 0 after success
    progress = 0x0C,
    capabilities = 0x10,
    parameters = 0x2C, // parameters in, results out
    memory_data = 0x34, // memory-read bytes (the parameter area + 8); also upload data
};
constexpr uint32_t kParameterBytes = kWindowBytes - uint32_t(LoaderRegister::parameters);

constexpr uint32_t kOpExecute = 0x80000000;
constexpr uint32_t kOpcodeMask = 0x7FFFFFFF;

enum class Opcode : uint32_t {
    image_info = 0,
    image_delete = 1,
    image_create = 2,
    upload = 3,
    upload_checksum = 4,
    reset = 5,
    test = 6,
    flash_info = 7,
    memory_read = 8,
    running_version = 10,
    get_app_info = 12,
};

// Return statuses of this chip (the host only tells 0 from the rest).
enum Status : uint32_t {
    kStatusOk = 0,
    kStatusNoSuchImage = 1, // image index past the last image, or no image of that name
    kStatusImageExists = 2, // create over an existing name without kCapCreateReplaces
    kStatusNoRoom = 3, // no free run of flash blocks for the image
    kStatusBadRange = 4, // address or byte count outside the staging buffer or the flash
    kStatusBadParameter = 5, // empty name, zero length, wrong test parameters
    kStatusUnsupported = 6, // unknown opcode; test mode or app info on firmware without them
    kStatusReservedImage = 7, // delete or replace of the boot loader and its directory
    kStatusInterrupted = 8, // the device was unplugged while the command ran
};

// Capability word: create replaces an image of the same name (no delete needed first).
constexpr uint32_t kCapCreateReplaces = 0x1;

// Progress word: bit 31 "progress reported", seconds allowed to the next change in bits 24-27,
// total steps in bits 12-23, steps done in bits 0-11.
constexpr uint32_t kProgressReported = 0x80000000;
constexpr uint32_t kProgressStepsLimit = 0xFFF;
// The chip allows two seconds between progress changes.
constexpr uint32_t kProgressSecondsAllowed = 2;
constexpr uint32_t progress_word(uint32_t seconds_allowed, uint32_t total, uint32_t done)
{
    return kProgressReported | ((seconds_allowed & 0xF) << 24) | ((total & 0xFFF) << 12) | (done & 0xFFF);
}

// Limits of one command.
constexpr uint32_t kUploadChunkLimit = 1024;
constexpr uint32_t kMemoryReadLimit = 4000;
constexpr uint32_t kImageNameBytes = 16;
// FL_OP_TEST parameters: {kTestSelector, mode, 0}, mode below kTestModeCount.
constexpr uint32_t kTestSelector = 10;
constexpr uint32_t kTestModeCount = 16;

// --- Result records (quadlets at `parameters`) ---

// FL_IMAGE_INFO_RETURN: 184 bytes.
enum class ImageInfoField : uint32_t {
    name = 0, // 16 bytes
    flash_address = 16,
    memory_address = 20,
    flash_size = 24, // the blocks the image occupies, in bytes
    entry_point = 28,
    length = 32,
    data_checksum = 36, // byte sum of the image data
    board_serial = 40,
    version_high = 44,
    version_low = 48,
    reserved = 52,
    build_time = 56, // 64 bytes
    build_date = 120, // 64 bytes
};
constexpr uint32_t kImageInfoBytes = 184;

// FL_GET_APP_INFO_RETURN: 148 bytes.
enum class AppInfoField : uint32_t {
    sdk_version = 0,
    application_version = 4,
    vendor_id = 8,
    product_id = 12,
    build_time = 16, // 64 bytes
    build_date = 80, // 64 bytes
    board_serial = 144,
};
constexpr uint32_t kAppInfoBytes = 148;
constexpr uint32_t kBuildTextBytes = 64;

// FL_RUNNING_VERSION_RETURN: 28 bytes.
enum class RunningVersionField : uint32_t {
    product_id = 0,
    vendor_text = 4, // 8 bytes of lower-case hexadecimal text
    major = 12,
    minor = 16,
};
constexpr uint32_t kRunningVersionBytes = 28;
constexpr uint32_t kVendorTextBytes = 8;

// FL_OP_FLASH_INFO result: start address, end address, block size, block count.
constexpr uint32_t kFlashInfoBytes = 16;

// Version words: major in bits 24-28, minor in bits 20-23, sub-version in bits 16-19, build in
// bits 0-15.
constexpr uint32_t make_version(uint32_t major, uint32_t minor, uint32_t sub = 0, uint32_t build = 0)
{
    return ((major & 0x1F) << 24) | ((minor & 0xF) << 20) | ((sub & 0xF) << 16) | (build & 0xFFFF);
}
constexpr uint32_t version_major(uint32_t version)
{
    return (version >> 24) & 0x1F;
}
constexpr uint32_t version_minor(uint32_t version)
{
    return (version >> 20) & 0xF;
}

} // namespace sim::loader
