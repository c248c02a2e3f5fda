/*
 * Kernel memory and time calls on the host. Allocations are zero-filled from the C heap, sleeps go
 * through kern::sleep_for_ns, and absolute time is nanoseconds, so the conversions are identity.
 */
#include <IOKit/IOLib.h>

#include <kern/Clock.h>

#include <cstdlib>
#include <cstring>

#include "KernAssert.h"

void IOSleep(unsigned int milliseconds)
{
    // Widening before the multiply matters: 5000 ms gives 5,000,000,000 ns, which does not fit in
    // 32 bits.
    kern::sleep_for_ns(uint64_t(milliseconds) * 1000000u);
}

void IODelay(unsigned int microseconds)
{
    kern::sleep_for_ns(uint64_t(microseconds) * 1000u);
}

void* IOMalloc(vm_size_t size)
{
    // A zero size requests one byte instead.
    return std::calloc(1, size ? size : 1);
}

void IOFree(void* address, vm_size_t)
{
    std::free(address);
}

void* IOMallocAligned(vm_size_t size, vm_size_t alignment)
{
    KERN_ASSERT(alignment != 0 && (alignment & (alignment - 1)) == 0);
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    // aligned_alloc takes a size that is a multiple of the alignment; for example, size 10 with
    // alignment 16 rounds up to 16.
    vm_size_t rounded = ((size ? size : 1) + alignment - 1) & ~(alignment - 1);
    void* p = std::aligned_alloc(alignment, rounded);
    if (p)
        std::memset(p, 0, rounded);
    return p;
}

void IOFreeAligned(void* address, vm_size_t)
{
    std::free(address);
}

// Unlike mach_absolute_time, this uses the thread's interrupt time while a ScopedInterruptTime is
// active.
void clock_get_uptime(uint64_t* result)
{
    *result = kern::now_ns();
}

uint64_t mach_absolute_time()
{
    return kern::clock().now_ns();
}

void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result)
{
    *result = abstime;
}

void nanoseconds_to_absolutetime(uint64_t nanoseconds, uint64_t* result)
{
    *result = nanoseconds;
}
