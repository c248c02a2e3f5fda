#pragma once
// The online database shared by every fwi::ohci1394_devices of the process: the last download's
// text and controllers, the time of the last attempt, and the download settings.

#include "fwi_ohci1394_devices.h"

#include <mutex>
#include <string>
#include <vector>

namespace fwi {

struct ohci1394_online {
    std::mutex lock;
    std::string text;                          // the last download's body
    std::vector<OHCI1394_DEV_INFO> controllers; // parsed from it
    bool attempted = false;                    // a download was tried since the list was emptied
    uint64_t last_attempt_s = 0;               // monotonic seconds of that attempt
    bool download_failed = false;
    std::string url = "https://www.tarv-technologies.example/appdata/ohci1394db.xml/";
    long connect_ms = 5000;
    long total_ms = 15000;
    size_t max_bytes = 1 << 20;
    bool messages = true;

    static ohci1394_online& instance();
};

} // namespace fwi
