// libFuzzer target over the two readers of downloaded files: the online host-controller database
// (XML) and the firmware image reader (application-information markers). The first byte picks
// the reader; the rest is the file.

#include <fwi_ohci1394_devices.h>
#include <krel_sorn_firmware_file.h>

#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        fwi::ohci1394_devices::set_messages(false);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    if (data[0] & 1) {
        for (const auto& record : fwi::ohci1394_devices::parse(text, length)) {
            // Every text field ends inside its size.
            if (!std::memchr(record.vendorid, 0, sizeof(record.vendorid)) || !std::memchr(record.chipset, 0, sizeof(record.chipset))
                || !std::memchr(record.notes, 0, sizeof(record.notes)) || !std::memchr(record.maxrx, 0, sizeof(record.maxrx)))
                __builtin_trap();
        }
    } else {
        std::istringstream file(std::string(text, length));
        (void)krel::sorn::find_firmware_app_info(file);
    }
    return 0;
}
