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
