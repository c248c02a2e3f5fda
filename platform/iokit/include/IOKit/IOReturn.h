/*
 * Declares IOReturn as kern_return_t and the named result codes, each built by
 * ZELK_IOKIT_COMMON_ERR except success.
 */
#pragma once
// Results of the user-side IOKit calls, with the platform's public numbers
// (0xE0000000 | code for the common IOKit subsystem). The same numbers come back from the
// kernel host's drivers unchanged.

#include <mach/mach.h>

typedef kern_return_t IOReturn;

// The macro ORs the code into the high bits and casts the result to the signed IOReturn type; for
// example, code 0x2BC becomes 0xE00002BC.
#define ZELK_IOKIT_COMMON_ERR(code) (static_cast<IOReturn>(0xE0000000u | (code)))

// Success is the plain kernel success value, not built with the macro, so it compares equal to
// KERN_SUCCESS.
constexpr IOReturn kIOReturnSuccess = KERN_SUCCESS;
constexpr IOReturn kIOReturnError = ZELK_IOKIT_COMMON_ERR(0x2BC);
constexpr IOReturn kIOReturnNoMemory = ZELK_IOKIT_COMMON_ERR(0x2BD);
constexpr IOReturn kIOReturnNoResources = ZELK_IOKIT_COMMON_ERR(0x2BE);
constexpr IOReturn kIOReturnIPCError = ZELK_IOKIT_COMMON_ERR(0x2BF);
constexpr IOReturn kIOReturnNoDevice = ZELK_IOKIT_COMMON_ERR(0x2C0);
constexpr IOReturn kIOReturnNotPrivileged = ZELK_IOKIT_COMMON_ERR(0x2C1);
constexpr IOReturn kIOReturnBadArgument = ZELK_IOKIT_COMMON_ERR(0x2C2);
constexpr IOReturn kIOReturnExclusiveAccess = ZELK_IOKIT_COMMON_ERR(0x2C5);
constexpr IOReturn kIOReturnUnsupported = ZELK_IOKIT_COMMON_ERR(0x2C7);
constexpr IOReturn kIOReturnVMError = ZELK_IOKIT_COMMON_ERR(0x2C8);
constexpr IOReturn kIOReturnInternalError = ZELK_IOKIT_COMMON_ERR(0x2C9);
constexpr IOReturn kIOReturnIOError = ZELK_IOKIT_COMMON_ERR(0x2CA);
constexpr IOReturn kIOReturnNotOpen = ZELK_IOKIT_COMMON_ERR(0x2CD);
constexpr IOReturn kIOReturnBusy = ZELK_IOKIT_COMMON_ERR(0x2D5);
constexpr IOReturn kIOReturnTimeout = ZELK_IOKIT_COMMON_ERR(0x2D6);
constexpr IOReturn kIOReturnNotReady = ZELK_IOKIT_COMMON_ERR(0x2D8);
constexpr IOReturn kIOReturnNotAttached = ZELK_IOKIT_COMMON_ERR(0x2D9);
constexpr IOReturn kIOReturnNotPermitted = ZELK_IOKIT_COMMON_ERR(0x2E2);
constexpr IOReturn kIOReturnAborted = ZELK_IOKIT_COMMON_ERR(0x2EB);
constexpr IOReturn kIOReturnNotFound = ZELK_IOKIT_COMMON_ERR(0x2F0);
