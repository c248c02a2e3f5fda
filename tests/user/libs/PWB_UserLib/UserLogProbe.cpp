// A user process of the log client for the kernel host test: opens the connection, posts
// `count` guarded messages on each channel, closes, and reports on standard output:
//   open <result> std <flags> rlt <flags>
//   close <result> std <flags> rlt <flags>
// Usage: userlog_probe COUNT (the host's socket from ZELKFW_KERNEL_SOCKET).

#include "PWB_UserLib.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 0;
    const IOReturn opened = krel::PWB_OpenConnection();
    std::printf("open 0x%08x std 0x%08x rlt 0x%08x\n", unsigned(opened), unsigned(*krel::g_PWB_Std_Log_Flags),
                unsigned(*krel::g_PWB_Rlt_Log_Flags));
    for (int i = 0; i < count; ++i) {
        PWB_STD_MSG(kPWBCatDeviceAccess | kPWBCatTrace, 1001, i, 0, 0, 0);
        PWB_RLT_MSG(kPWBCatMIDI | kPWBCatDetail, kPWBFileSornMIDIDriver, i, 0, 0, 0);
    }
    const IOReturn closed = krel::PWB_CloseConnection();
    std::printf("close 0x%08x std 0x%08x rlt 0x%08x\n", unsigned(closed), unsigned(*krel::g_PWB_Std_Log_Flags),
                unsigned(*krel::g_PWB_Rlt_Log_Flags));
    return 0;
}
