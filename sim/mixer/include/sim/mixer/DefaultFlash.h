#pragma once
// What a mixer's flash and firmware hold when it leaves the factory.

#include <sim/mixer/FirmwareImage.h>
#include <sim/mixer/Flash.h>
#include <sim/mixer/MixerKnobs.h>
#include <sim/mixer/MixerProfile.h>

#include <cstdint>
#include <string>

namespace sim {

// The running application of a mixer: the profile's SDK version and build texts, its
// application version (the version register: the knob's or the profile's), vendor and product,
// and the GUID's serial number as the board serial.
AppInfo running_app_info(const MixerProfile& profile, uint64_t guid, const MixerKnobs& knobs);

// The flash in address order: "redboot" (block 0), the application image "sorn" carrying
// `running` (blocks 1-3), "eap_defaults" holding `eap_desc` and a terminating NUL (block 4,
// only when `eap_desc` is not empty), "redboot config" (block 14) and "fis directory"
// (block 15). Blocks 5-13 are free for new images.
Flash default_flash(const AppInfo& running, const std::string& eap_desc);

} // namespace sim
