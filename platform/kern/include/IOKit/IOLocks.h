#pragma once
// Plain mutual-exclusion lock for kernel code. Not recursive; any thread.

#include <libkern/OSTypes.h>

typedef struct _IOLock IOLock;

IOLock* IOLockAlloc(); // null when out of memory
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
bool IOLockTryLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
