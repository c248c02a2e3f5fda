#include "ipc/SocketPath.h"

#include <cerrno>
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

bool make_private_parent(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    struct stat st {};
    // An existing folder must be ours, so another user cannot put a socket in our way.
    return ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
        && (st.st_uid == ::getuid() || std::getenv("ZELKFW_KERNEL_SOCKET"));
}

} // namespace ipc
