// zelk-uc-probe: a user process of the driver, as the control panel and the MIDI plug-in are.
//
//   zelk-uc-probe [--clock] [--expect LIST] [--limit-ms N]
//
// Finds "ZelkFireWire" through the kernel host at ZELKFW_KERNEL_SOCKET, opens it, makes the
// version call, registers all six driver events on its main thread's run loop, and maps memory
// type 0. With --clock it then selects another sample rate than the current one. It runs its
// run loop until every event of LIST (comma-separated numbers) has arrived after the
// registration's own, or until the limit (default 20000 ms).
//
// Lines on standard output: "version XXXXXXXX N", "registered", "map SIZE INODE",
// "clock OLD NEW RESULT", "event N" (as each arrives), then "done" (exit 0) or "timeout" (1).
// Other failures print "fail WHAT RESULT" and exit 2.

#include <IOKit/IOKitLib.h>

#include "SornDriverInterface.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace sorn {
using namespace krel::sorn;
using namespace krel::sorn::ioctl;
} // namespace sorn

std::set<uint32_t> g_seen;
bool g_ready_seen = false;

template<uint32_t Event>
void on_event(void*, IOReturn, void**, uint32_t)
{
    if (Event == sorn::kBusNotificationInterfaceReady && !g_ready_seen) {
        g_ready_seen = true; // the registration's own event
        std::printf("event %u (registration)\n", Event);
    } else {
        g_seen.insert(Event);
        std::printf("event %u\n", Event);
    }
    std::fflush(stdout);
}

int fail(const char* what, IOReturn result)
{
    std::printf("fail %s %08x\n", what, unsigned(result));
    return 2;
}

// The inode of the file mapped at `address`, from /proc/self/maps.
std::string inode_at(uint64_t address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode;
        fields >> range >> permissions >> offset >> device >> inode;
        uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (address >= start && address < end)
            return inode;
    }
    return "none";
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool change_clock = false;
    std::set<uint32_t> expected;
    long limit_ms = 20000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--clock") {
            change_clock = true;
        } else if (arg == "--expect" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ','))
                expected.insert(uint32_t(std::stoul(item)));
        } else if (arg == "--limit-ms" && i + 1 < argc) {
            limit_ms = std::stol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: zelk-uc-probe [--clock] [--expect LIST] [--limit-ms N]\n");
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("ZelkFireWire"));
    if (!service)
        return fail("lookup", kIOReturnNoDevice);
    io_connect_t connect = 0;
    if (IOReturn r = IOServiceOpen(service, mach_task_self(), 0, &connect); r != kIOReturnSuccess)
        return fail("open", r);
    IOObjectRelease(service);

    uint64_t version[2] = {};
    uint32_t count = 2;
    if (IOReturn r = IOConnectCallScalarMethod(connect, sorn::kIoctlGetVersion, nullptr, 0, version, &count);
        r != kIOReturnSuccess)
        return fail("version", r);
    std::printf("version %08x %u\n", unsigned(version[0]), unsigned(version[1]));

    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    if (IOReturn r = IOConnectSetNotificationPort(connect, 0, IONotificationPortGetMachPort(port), 0);
        r != kIOReturnSuccess)
        return fail("port", r);
    sorn::BUS_NOTIFICATION_CALLBACKS callbacks {};
    IOAsyncCallback handlers[] = { on_event<0>, on_event<1>, on_event<2>, on_event<3>, on_event<4>, on_event<5> };
    for (uint32_t i = 0; i < sorn::kBusNotificationCount; ++i)
        callbacks.callback[i] = uint64_t(uintptr_t(handlers[i]));
    callbacks.refcon = 0x1234;
    callbacks.pointer_bits = sorn::kPointerBits64;
    if (IOReturn r = IOConnectCallStructMethod(connect, sorn::kIoctlBusNotificationsSet, &callbacks, sizeof(callbacks),
                                               nullptr, nullptr);
        r != kIOReturnSuccess)
        return fail("register", r);
    std::printf("registered\n");
    run_until([] { return g_ready_seen; }, std::chrono::milliseconds(limit_ms));

    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    if (IOReturn r = IOConnectMapMemory64(connect, sorn::kMemoryTypeMIDIBuffers, mach_task_self(), &address, &size,
                                          kIOMapAnywhere);
        r != kIOReturnSuccess)
        return fail("map", r);
    std::printf("map %llu %s\n", static_cast<unsigned long long>(size), inode_at(address).c_str());

    if (change_clock) {
        sorn::BUS_CONFIG config {};
        size_t config_size = sizeof(config);
        if (IOReturn r = IOConnectCallStructMethod(connect, sorn::kIoctlGetConfigInfo, nullptr, 0, &config, &config_size);
            r != kIOReturnSuccess)
            return fail("config", r);
        uint32_t wanted = config.clock;
        for (uint32_t rate = 0; rate <= 6; ++rate) {
            if (rate != config.clock && (config.clock_caps & (1u << rate))) {
                wanted = rate;
                break;
            }
        }
        IOReturn r = IOConnectCallStructMethod(connect, sorn::kIoctlSetClock, &wanted, sizeof(wanted), nullptr, nullptr);
        std::printf("clock %u %u %08x\n", config.clock, wanted, unsigned(r));
    }

    bool all = run_until(
        [&] {
            for (uint32_t event : expected)
                if (!g_seen.count(event))
                    return false;
            return true;
        },
        std::chrono::milliseconds(limit_ms));
    IOConnectUnmapMemory64(connect, sorn::kMemoryTypeMIDIBuffers, mach_task_self(), address);
    IOServiceClose(connect);
    IONotificationPortDestroy(port);
    std::printf(all ? "done\n" : "timeout\n");
    return all ? 0 : 1;
}
