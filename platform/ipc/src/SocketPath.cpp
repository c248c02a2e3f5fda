#include "ipc/SocketPath.h"

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace ipc {

std::string kernel_socket_path()
{
    if (const char* explicit_path = std::getenv("ZELKFW_KERNEL_SOCKET"); explicit_path && *explicit_path)
        return explicit_path;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/zelkfw/kernel.sock";
    return "/tmp/zelkfw-" + std::to_string(::getuid()) + "/kernel.sock";
}

SocketNaming kernel_socket_naming()
{
    const char* explicit_path = std::getenv("ZELKFW_KERNEL_SOCKET");
    return explicit_path && *explicit_path ? SocketNaming::named : SocketNaming::per_user_folder;
}

bool make_private_parent(const std::string& path, std::string* why)
{
    return make_private_parent(path, kernel_socket_naming(), why);
}

bool make_private_parent(const std::string& path, SocketNaming naming, std::string* why)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) == 0)
        return true;
    if (errno != EEXIST) {
        if (why)
            *why = "cannot create the socket folder " + parent + ": " + std::strerror(errno);
        return false;
    }
    // A folder the user named is the user's choice; the clients check who listens there.
    if (naming == SocketNaming::named)
        return true;
    // An existing folder must be ours alone, so another user cannot put a socket in our way.
    if (std::string distrust = folder_distrust(path); !distrust.empty()) {
        if (why)
            *why = std::move(distrust);
        errno = EPERM;
        return false;
    }
    return true;
}

} // namespace ipc
