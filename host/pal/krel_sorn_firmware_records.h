#pragma once
// Records of the device's firmware loader that the kit shares with firmware image files.

#include "krel_types.h"

namespace krel::sorn {

// Application information of a firmware: of the running one (loader command GET_APP_INFO) or of
// an image file. The two version words pack major in bits 24 to 28, minor in 20 to 23,
// sub-version in 16 to 19 and build in 0 to 15. Text fields are NUL-padded byte arrays.
struct FL_GET_APP_INFO_RETURN {
    uint32 sdk_version;
    uint32 application_version;
    uint32 vendor_id;
    uint32 product_id;
    char build_time[64];
    char build_date[64];
    uint32 board_serial;
};
static_assert(sizeof(FL_GET_APP_INFO_RETURN) == 148, "37 quadlets, as the loader returns it");

} // namespace krel::sorn

namespace krel::sorn {

// One flash image of a device (loader command IMAGE_INFO). Text fields are NUL-padded byte
// arrays; a name of 16 characters has no NUL.
struct FL_IMAGE_INFO_RETURN {
    char name[16];
    uint32 flash_address;
    uint32 memory_address;
    uint32 reserved0;
    uint32 entry_point;
    uint32 length; // bytes
    uint32 reserved1;
    uint32 board_serial;
    uint32 version_high;
    uint32 version_low;
    uint32 reserved2;
    char build_time[64];
    char build_date[64];
};
static_assert(sizeof(FL_IMAGE_INFO_RETURN) == 184, "46 quadlets, as the loader returns it");

// The running firmware as older loaders describe it (loader command RUNNING_VERSION).
struct FL_RUNNING_VERSION_RETURN {
    uint32 product_id;
    char vendor_id[8]; // hexadecimal text, NUL-padded
    uint32 major;
    uint32 minor;
    uint32 reserved[2];
};
static_assert(sizeof(FL_RUNNING_VERSION_RETURN) == 28, "7 quadlets, as the loader returns it");

} // namespace krel::sorn
