// iokit_map_child GUID: a second process for the shared-memory test. Maps memory type 0 of the
// echo service with GUID (hex) through the kernel host at ZELKFW_KERNEL_SOCKET, prints the first
// 8 bytes it sees in hex, writes 0x5A to the last byte, and exits 0 (non-zero on any failure).

#include <IOKit/IOKitLib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    uint64_t guid = std::strtoull(argv[1], nullptr, 16);
    CFMutableDictionaryRef matching = IOServiceMatching("ZelkTestEchoService");
    SInt64 value = SInt64(guid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFDictionarySetValue(matching, CFSTR("GUID"), number);
    CFRelease(number);
    io_service_t service = IOServiceGetMatchingService(kIOMasterPortDefault, matching);
    if (!service)
        return 3;
    io_connect_t connect = 0;
    if (IOServiceOpen(service, mach_task_self(), 0, &connect) != kIOReturnSuccess)
        return 4;
    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    if (IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere) != kIOReturnSuccess)
        return 5;
    auto* bytes = reinterpret_cast<volatile uint8_t*>(uintptr_t(address));
    for (int i = 0; i < 8; ++i)
        std::printf("%02x", bytes[i]);
    std::printf("\n");
    bytes[size - 1] = 0x5A;
    IOConnectUnmapMemory64(connect, 0, mach_task_self(), address);
    IOServiceClose(connect);
    IOObjectRelease(service);
    return 0;
}
