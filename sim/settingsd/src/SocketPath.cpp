/*
 * Picks the settings daemon's socket path: a non-empty override first, then the runtime folder,
 * then a /tmp folder named by the user id.
 */
#include "settingsd/SocketPath.h"

#include <cstdlib>
#include <unistd.h>

namespace zelk::sim {

std::string settingsd_socket_path()
{
    // An empty variable counts as unset and falls through to the next choice.
    if (const char* explicit_path = std::getenv("ZELKFW_SETTINGSD_SOCKET"); explicit_path && *explicit_path)
        return explicit_path;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/zelkfw/settingsd.sock";
    return "/tmp/zelkfw-" + std::to_string(::getuid()) + "/settingsd.sock";
}

} // namespace zelk::sim
