/*
 * Copies the kernel's settings daemon socket path into a caller's buffer.
 */
#include "SornSettingsDaemon.h"

#include <kern/LocalSockets.h>

#include <cstdio>
#include <string>

const char* SornSettingsDaemonSocketPath(char* buffer, size_t size)
{
    const std::string path = kern::settings_daemon_socket_path();
    // With size 0, snprintf writes nothing, so the buffer comes back unchanged.
    std::snprintf(buffer, size, "%s", path.c_str());
    return buffer;
}
