// zelk-cpl-probe: another program's view of the driver, for the control panel's end-to-end tests
// and measurements. It opens the driver through the kit, as the panel does, over the kernel host
// at ZELKFW_KERNEL_SOCKET.
//
//   zelk-cpl-probe state            prints "clock N", "opmode N", "master GUID", then one line
//                                   "device GUID NICKNAME" per device
//   zelk-cpl-probe clock N          selects sample rate N (a CLOCK index), then prints "done"
//   zelk-cpl-probe opmode N         selects operation mode N, then prints "done"
//   zelk-cpl-probe mixer OUTPUT     prints the coefficients of mixer output OUTPUT of the first
//                                   device with an EAP space, read from the device
//   zelk-cpl-probe router MODE      prints the current router block (count, then the entries) of
//                                   rate mode MODE of that device, read from the device
//
// Exit status 0, or 1 when the driver or its devices are not there within 10 s.

#include <TheSystemBase.h>
#include <krel_exception.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::sorn::reference;

// The EAP space's layout as the device publishes it: a table of section offsets and sizes (in
// quadlets) at its base; the mixer section holds the saturation word, then one row per output;
// the current configuration holds each rate mode's router 0x2000 bytes apart.
constexpr krel::uint32 eapBase = 0x200000;
constexpr krel::uint32 eapMixerSection = 2, eapCurrentConfigSection = 6;
constexpr krel::uint32 eapRateModeStride = 0x2000;

krel::uint32 eapSection (const event_device& device, krel::uint32 section)
{
    krel::uint32 table[2 * 7] = {};
    device.ohci_read (eapBase, table, 2 * 7);
    return eapBase + table[2 * section] * 4;
}

reference<event_device> eapDevice (const reference<event_bus>& bus)
{
    for (const auto& device : bus->devices())
        if (device->eap())
            return device;
    return {};
}

std::string quadlets (const std::vector<krel::uint32>& values)
{
    std::string text;
    for (const auto value : values)
        text += (text.empty() ? "" : " ") + std::to_string (value);
    return text;
}

reference<event_bus> settledBus (const reference<TheSystemBase>& system)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto buses = system->buses();
        if (! buses.empty() && ! buses.front()->devices().empty() && buses.front()->is_ready())
            return buses.front();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return {};
}

} // namespace

int main (int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "state";
    try {
        auto system = krel::sorn::system<event_bus>::static_create<TheSystemBase>();
        auto bus = settledBus (system);
        int status = 0;
        if (! bus) {
            std::puts ("fail no settled bus");
            status = 1;
        } else if (command == "state") {
            std::printf ("clock %u\nopmode %u\nmaster %016llX\n", (unsigned) bus->clock(), (unsigned) bus->op_mode(),
                         (unsigned long long) bus->master());
            for (const auto& device : bus->devices())
                std::printf ("device %016llX %s\n", (unsigned long long) device->guid(), device->nickname().c_str());
        } else if (command == "clock" && argc > 2) {
            bus->clock ((krel::sorn::CLOCK) std::atoi (argv[2]));
            std::puts ("done");
        } else if (command == "opmode" && argc > 2) {
            bus->op_mode ((krel::uint32) std::atoi (argv[2]));
            std::puts ("done");
        } else if ((command == "mixer" || command == "router") && argc > 2) {
            const auto device = eapDevice (bus);
            const auto index = (krel::uint32) std::atoi (argv[2]);
            if (! device) {
                std::puts ("fail no EAP device");
                status = 1;
            } else if (command == "mixer") {
                std::vector<krel::uint32> row (device->mixer_inputs());
                device->ohci_read (eapSection (*device, eapMixerSection) + 4 + index * (krel::uint32) row.size() * 4, row.data(),
                                   (krel::uint32) row.size());
                std::puts (quadlets (row).c_str());
            } else {
                const auto at = eapSection (*device, eapCurrentConfigSection) + index * eapRateModeStride;
                krel::uint32 count = 0;
                device->ohci_read (at, &count, 1);
                std::vector<krel::uint32> block (1 + std::min<krel::uint32> (count, 256));
                device->ohci_read (at, block.data(), (krel::uint32) block.size());
                std::puts (quadlets (block).c_str());
            }
        } else {
            std::puts ("fail usage");
            status = 2;
        }
        std::fflush (stdout);
        bus = {};
        system->close();
        return status;
    } catch (const krel::exception::base& error) {
        std::printf ("fail %s\n", error.description.c_str());
        return 1;
    }
}
