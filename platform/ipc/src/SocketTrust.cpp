/*
 * Decides whether the server of a local socket can be trusted, giving a reason text when it cannot
 * and an empty text when it can. connect_trusted first checks the socket's folder with
 * folder_distrust when the naming is per_user_folder. It then opens a stream socket and passes
 * connect_local a place to leave a distrust reason. peer_distrust judges the listener by its
 * kernel credentials, and report_distrust prints a reason once per process.
 */
#include "ipc/SocketTrust.h"

#include "ipc/Connect.h"
#include "ipc/SocketPathCheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ipc {

namespace {

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/a" gives "/", "a/b/c" gives "a/b", and "c" with no slash gives ".".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string mode_text(mode_t mode)
{
    char text[8];
    // Keeps only the permission and special bits as four octal digits, so a mode of 040777 gives
    // "0777"; eight bytes hold those digits and the NUL.
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

} // namespace

std::string folder_distrust(const std::string& socket_path)
{
    const std::string folder = folder_of(socket_path);
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR
    // test below.
    if (::lstat(folder.c_str(), &st) != 0) {
        // A missing folder gives no distrust here.
        if (errno == ENOENT)
            return {};
        return "cannot look at the socket folder " + folder + ": " + std::strerror(errno);
    }
    const std::string subject = "the socket folder " + folder;
    if (!S_ISDIR(st.st_mode))
        return subject + " is " + file_kind(st.st_mode) + ", not a folder";
    if (st.st_uid != ::geteuid())
        return subject + " belongs to user " + std::to_string(st.st_uid) + ", not to you";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return subject + " is writable by others (mode " + mode_text(st.st_mode) + ")";
    return {};
}

std::string peer_distrust(int fd, const std::string& socket_path)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return "cannot tell who listens on " + socket_path + ": " + std::strerror(errno);
    // The server is accepted when it runs as this process's effective user or as root.
    if (credentials.uid == ::geteuid() || credentials.uid == 0)
        return {};
    return "the socket " + socket_path + " is served by user " + std::to_string(credentials.uid)
        + ", neither you nor root";
}

TrustedConnection connect_trusted(const std::string& path, SocketNaming naming)
{
    TrustedConnection connection;
    // A per-user folder is looked at first for its message; the connect itself checks who
    // listens, for a folder swapped after this look as for a socket named anywhere.
    if (naming == SocketNaming::per_user_folder) {
        connection.distrust = folder_distrust(path);
        if (connection.distrusted())
            return connection;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        connection.error = errno;
        return connection;
    }
    if (const int error = connect_local(fd.get(), path, FullQueue::wait, &connection.distrust); error != 0) {
        // A distrust reason left by connect_local replaces the errno, so callers see a distrust
        // with error 0 rather than a plain connect error.
        connection.error = connection.distrusted() ? 0 : error;
        return connection;
    }
    connection.fd = std::move(fd);
    return connection;
}

void report_distrust(const std::string& why)
{
    // Only the first reason ever reaches standard error; later calls print nothing, even when
    // their text differs.
    static std::once_flag reported;
    std::call_once(reported,
                   [&] { std::fprintf(stderr, "%s: not connecting: %s\n", program_invocation_short_name, why.c_str()); });
}

} // namespace ipc
