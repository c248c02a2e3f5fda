#pragma once
// What this system adds to the user-side IOKit library for tests: failures injected into named
// calls, so that a client's handling of a failing platform call can be driven without a broken
// kernel host.

#include <IOKit/IOReturn.h>

extern "C" {

// From now on `call` (one of "IOMasterPort", "IONotificationPortCreate", "IOServiceOpen",
// "IOConnectSetNotificationPort", "IOServiceAddMatchingNotification", "IOConnectMapMemory64"
// (also the older name)) fails with `result` without reaching the kernel host;
// IONotificationPortCreate then answers NULL. kIOReturnSuccess removes the injection.
// Any thread.
void ZelkIOKitInjectResult(const char* call, IOReturn result);
// Removes every injection.
void ZelkIOKitClearInjections(void);

} // extern "C"
