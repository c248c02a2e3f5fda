#include "SornSettingsDaemon.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

const char* SornSettingsDaemonSocketPath(char* buffer, size_t size)
{
    if (const char* path = std::getenv("ZELKFW_SETTINGSD_SOCKET"); path && *path)
        std::snprintf(buffer, size, "%s", path);
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        std::snprintf(buffer, size, "%s/zelkfw/settingsd.sock", runtime);
    else
        std::snprintf(buffer, size, "/tmp/zelkfw-%u/settingsd.sock", static_cast<unsigned>(::getuid()));
    return buffer;
}
