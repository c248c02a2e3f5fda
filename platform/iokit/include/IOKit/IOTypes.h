#pragma once
// User-side IOKit types. Every object handle is a mach_port_t name (see <mach/mach.h>).

#include <IOKit/IOReturn.h>
#include <mach/mach.h>

#include <cstddef>
#include <cstdint>

typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_registry_entry_t;
typedef char io_name_t[128];

typedef uint32_t IOOptionBits;
typedef uint64_t io_user_reference_t;

#define IO_OBJECT_NULL ((io_object_t)0)

// IOConnectMapMemory options.
enum : IOOptionBits {
    kIOMapAnywhere = 0x00000001,
    kIOMapDefaultCache = 0x00000000,
    kIOMapReadOnly = 0x00001000,
};
