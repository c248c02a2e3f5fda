#pragma once
// Kernel library calls: logging, sleeping, memory, uptime. Any thread unless stated.
//
// Times come from the kernel clock (kern/Clock.h): 1 absolute-time unit is 1 ns, and IOSleep,
// IODelay and clock_get_uptime follow a test's or the bus's clock when one is installed.

#include <IOKit/IOLocks.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>
#include <libkern/OSAtomic.h>

#include <cstddef>

// printf-style; each line goes to standard error and to the registered log sinks (kern/Log.h).
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Blocks the calling thread for `milliseconds` / `microseconds` of kernel-clock time.
void IOSleep(unsigned int milliseconds);
void IODelay(unsigned int microseconds);

// Zero-filled heap memory; IOFree takes the size given to IOMalloc.
void* IOMalloc(vm_size_t size);
void IOFree(void* address, vm_size_t size);
// `alignment` a power of two; IOFreeAligned takes the same size.
void* IOMallocAligned(vm_size_t size, vm_size_t alignment);
void IOFreeAligned(void* address, vm_size_t size);

// Zero-filled memory that can be lent to client processes: each allocation is its own shared
// memory object (kern/SharedMemory.h), page-aligned and rounded up to whole pages. `alignment`
// is a power of two no larger than a page. IOFreePageable takes the size given to
// IOMallocPageable. Null when out of memory.
void* IOMallocPageable(vm_size_t size, vm_size_t alignment);
void IOFreePageable(void* address, vm_size_t size);

// Uptime: inside an isochronous callback, the time its interrupt was due (kern/Clock.h), which
// stays put while the callback runs; use it for time stamps.
void clock_get_uptime(uint64_t* result);
void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result);
void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result);
// The kernel clock itself, interrupt or not: it moves while a callback runs, so durations
// measured inside one are measured with it.
uint64_t mach_absolute_time();
