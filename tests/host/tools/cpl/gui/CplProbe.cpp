// zelk-cpl-probe: another program's view of the driver, for the control panel's end-to-end tests
// and measurements. It opens the driver through the kit, as the panel does, over the kernel host
// at ZELKFW_KERNEL_SOCKET.
//
//   zelk-cpl-probe state            prints "clock N", "opmode N", "master GUID", then one line
//                                   "device GUID NICKNAME" per device
//   zelk-cpl-probe clock N          selects sample rate N (a CLOCK index), then prints "done"
//   zelk-cpl-probe opmode N         selects operation mode N, then prints "done"
//
// Exit status 0, or 1 when the driver or its devices are not there within 10 s.

#include <TheSystemBase.h>
#include <krel_exception.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using krel::sorn::reference;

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
