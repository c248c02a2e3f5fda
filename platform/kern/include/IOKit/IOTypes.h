#pragma once
// Basic kernel-side types.

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

#include <cstddef>
#include <cstdint>

typedef UInt32 IOOptionBits;
typedef UInt64 IOByteCount;
typedef UInt64 IOVirtualAddress;
typedef UInt64 IOPhysicalAddress;
typedef UInt64 mach_vm_address_t;
typedef UInt64 mach_vm_size_t;
typedef UInt64 vm_size_t;
typedef UInt64 AbsoluteTime; // 1 unit = 1 ns on this platform
typedef UInt64 io_user_reference_t;
typedef UInt32 IOFixed;
typedef int errno_t;

namespace kern {
class Task;
class NotificationPort;
} // namespace kern

// A client process (kern/Task.h) and, in the kernel, the notification port of a client
// (kern/NotificationPort.h).
typedef kern::Task* task_t;
typedef kern::NotificationPort* mach_port_t;

// A time span for the service waits (seconds + nanoseconds).
struct mach_timespec_t {
    unsigned int tv_sec;
    int tv_nsec;
};

enum IODirection : UInt32 {
    kIODirectionNone = 0,
    kIODirectionIn = 1,  // device to memory
    kIODirectionOut = 2, // memory to device
    kIODirectionOutIn = kIODirectionOut | kIODirectionIn,
    kIODirectionInOut = kIODirectionIn | kIODirectionOut,
};

// Options of a mapping of memory lent to a client (IOUserClient::clientMemoryForType).
enum : IOOptionBits {
    kIOMapAnywhere = 0x00000001,
    kIOMapReadOnly = 0x00001000,
};

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096
#endif
