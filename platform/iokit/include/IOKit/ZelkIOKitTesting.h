#pragma once
// What this system adds to the user-side IOKit library for tests: failures injected into named
// calls and into external methods by selector, so that a client's handling of a failing platform
// call can be driven without a broken kernel host. A test seam only: nothing else calls these.

#include <IOKit/IOReturn.h>

#include <cstdint>

extern "C" {

// From now on `call` (one of "IOMasterPort", "IONotificationPortCreate", "IOServiceOpen",
// "IOConnectSetNotificationPort", "IOServiceAddMatchingNotification", "IOConnectMapMemory64"
// (also the older name)) fails with `result` without reaching the kernel host;
// IONotificationPortCreate then answers NULL. kIOReturnSuccess removes the injection.
// Any thread.
void ZelkIOKitInjectResult(const char* call, IOReturn result);
// From now on every external-method call of `selector` (IOConnectCallMethod and its scalar and
// structure forms, on any connection) fails with `result` without reaching the kernel host; the
// caller's outputs stay as they were. Calls of other selectors go through. kIOReturnSuccess
// removes the injection. Any thread.
void ZelkIOKitInjectMethodResult(uint32_t selector, IOReturn result);
// The sysfs folder the host's registry is read from (a fixture); NULL or "" goes back to
// $ZELK_SYSFS_ROOT, else /sys.
void ZelkIORegistrySetSysfsRoot(const char* root);
// Removes every injection, of calls and of selectors.
void ZelkIOKitClearInjections(void);

} // extern "C"
