#pragma once
// sysctl: the kernel's hardware facts by name. Only the hardware node is answered, from this
// machine: HW_MODEL (DMI product name, else "Linux"), HW_MACHINE (uname's machine), HW_NCPU
// (processors online, an int) and HW_MEMSIZE (bytes of memory, a 64-bit integer). Reading only;
// a text longer than the caller's buffer fails with ENOMEM. Any thread.

#include <cstddef>

extern "C" {

#define CTL_HW 6
#define HW_MACHINE 1
#define HW_MODEL 2
#define HW_NCPU 3
#define HW_MEMSIZE 24

// 0 on success, -1 with errno set otherwise. With oldp NULL, *oldlenp is set to the size needed.
int sysctl(int* name, unsigned int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

} // extern "C"
