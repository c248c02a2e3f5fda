/*
 * Builds the mixer's default flash contents. running_app_info derives the running application's
 * AppInfo from the profile, GUID and knobs. default_flash then lays out a boot image at block 0,
 * the application image carrying that AppInfo as its record at block 1, an optional NUL-terminated
 * EAP description at block 4, and filler blocks at 14 and 15. Every directory entry copies the
 * running application's board serial, SDK version and build stamps.
 */
#include <sim/mixer/DefaultFlash.h>

#include <sim/mixer/FirmwareLoaderMap.h>

#include "SimAssert.h"

namespace sim {

namespace {

constexpr uint32_t block(uint32_t index)
{
    // Example: block(4) is kStartAddress plus four block sizes.
    return Flash::kStartAddress + index * Flash::kBlockBytes;
}

FlashImage entry(const std::string& name, uint32_t flash_address, const AppInfo& running)
{
    FlashImage image;
    image.name = name;
    image.flash_address = flash_address;
    image.board_serial = running.board_serial;
    image.version_high = loader::version_major(running.sdk_version);
    image.version_low = loader::version_minor(running.sdk_version);
    image.build_time = running.build_time;
    image.build_date = running.build_date;
    return image;
}

} // namespace

AppInfo running_app_info(const MixerProfile& profile, uint64_t guid, const MixerKnobs& knobs)
{
    AppInfo info;
    info.sdk_version = profile.sdk_version;
    // A knobs version of 0 means none was set, so the profile's version is used.
    info.application_version = knobs.version != 0 ? knobs.version : profile.version;
    info.vendor_id = profile.vendor_id;
    info.product_id = profile.product_id;
    info.build_time = profile.build_time;
    info.build_date = profile.build_date;
    // The serial is the GUID masked with kSerialLimit - 1.
    info.board_serial = uint32_t(guid & (kSerialLimit - 1));
    return info;
}

Flash default_flash(const AppInfo& running, const std::string& eap_desc)
{
    Flash flash;
    flash.write(entry("redboot", block(0), running), filler_bytes(0xB400, 1));

    FlashImage application = entry(kApplicationImageName, block(1), running);
    application.memory_address = 0x30000;
    application.entry_point = 0x30040;
    flash.write(application, make_application_image(running, 0x2A000, 2));

    if (!eap_desc.empty()) {
        std::vector<uint8_t> text(eap_desc.begin(), eap_desc.end());
        // The terminator counts toward the one-block limit asserted next.
        text.push_back(0);
        SIM_ASSERT(text.size() <= Flash::kBlockBytes);
        flash.write(entry("eap_defaults", block(4), running), text);
    }

    flash.write(entry("redboot config", block(14), running), filler_bytes(0x1000, 3));
    flash.write(entry("fis directory", block(15), running), filler_bytes(0x1000, 4));
    return flash;
}

} // namespace sim
