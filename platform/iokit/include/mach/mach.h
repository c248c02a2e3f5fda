#pragma once
// The few Mach names the system's user-space code uses. There are no Mach ports here: a
// mach_port_t is a name in this process's table of IOKit objects (services, connections,
// iterators, notification ports), kept by the user-side IOKit library.

#include <cstdint>

extern "C" {

typedef unsigned int natural_t;
typedef natural_t mach_port_t;
typedef mach_port_t mach_port_name_t;
typedef mach_port_t task_t;
typedef mach_port_t task_port_t;
typedef mach_port_t ipc_space_t;
typedef int kern_return_t;
typedef int boolean_t;

typedef uint64_t mach_vm_address_t;
typedef uint64_t mach_vm_size_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

#define MACH_PORT_NULL ((mach_port_t)0)

// Public Mach result numbers.
#define KERN_SUCCESS 0
#define KERN_INVALID_ADDRESS 1
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5
#define KERN_INVALID_NAME 15

// This task's name for itself: a constant, accepted wherever a task is asked for.
mach_port_t mach_task_self(void);

// Gives up a name obtained from IOMasterPort. Always KERN_SUCCESS: the master port is a
// constant, nothing is held for it.
kern_return_t mach_port_deallocate(ipc_space_t task, mach_port_name_t name);

} // extern "C"
