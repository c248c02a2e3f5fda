#pragma once
// The machine the kernel runs on: fixed texts from uname() (model "<sysname> <machine>",
// machine name = the host name).

#include <IOKit/IOService.h>

class IOPlatformExpert : public IOService {
    OSDeclareDefaultStructors(IOPlatformExpert);

public:
    // Copy at most maxLength - 1 characters and a NUL; false when the buffer is unusable.
    virtual bool getModelName(char* name, int maxLength);
    virtual bool getMachineName(char* name, int maxLength);
};
