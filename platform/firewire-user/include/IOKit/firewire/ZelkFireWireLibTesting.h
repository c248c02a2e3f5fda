#pragma once
// What this system adds to the user-side FireWire library for tests: failures injected into
// named calls and counters of the calls made, so that a client's handling of a failing device
// interface (and that its opens and closes balance) can be checked without a broken kernel host.
//
// Calls: "IOCreatePlugInInterfaceForService", "QueryInterface" (the device interface query),
// "Open", "Close", "Read", "Write". Any thread.

#include <IOKit/IOReturn.h>

#include <cstdint>

extern "C" {

// The next `times` calls of `call` answer `result` without reaching the kernel host (Close:
// without closing). A later injection for the same call replaces the earlier one.
void ZelkFireWireLibInjectResult(const char* call, IOReturn result, uint32_t times);
// Removes every injection.
void ZelkFireWireLibClearInjections(void);

// How often `call` was made since the last reset, injected failures included.
uint32_t ZelkFireWireLibCallCount(const char* call);
void ZelkFireWireLibResetCallCounts(void);

} // extern "C"
