#include "InstanceBeacon.h"

#include <ipc/SocketPathCheck.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool fillAddress (sockaddr_un& address, const std::string& path)
{
    std::memset (&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Asks the instance listening on `path` to come to the front; false when none answers.
bool askRunningInstance (const std::string& path)
{
    sockaddr_un address;
    if (! fillAddress (address, path))
        return false;
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    if (::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0) {
        const char request[] = "raise\n";
        answered = ::send (fd, request, sizeof request - 1, MSG_NOSIGNAL) == (ssize_t) (sizeof request - 1);
    }
    ::close (fd);
    return answered;
}

} // namespace

std::string InstanceBeacon::socketPath()
{
    std::string folder;
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        folder = std::string (runtime) + "/zelkfw";
    else
        folder = "/tmp/zelkfw-" + std::to_string (::getuid());
    return folder + "/cpl.sock";
}

std::unique_ptr<InstanceBeacon> InstanceBeacon::claim (std::function<void()> onRequest)
{
    const auto path = socketPath();
    const auto folder = path.substr (0, path.rfind ('/'));
    ::mkdir (folder.c_str(), 0700);

    sockaddr_un address;
    if (! fillAddress (address, path))
        return std::unique_ptr<InstanceBeacon> (new InstanceBeacon (-1, std::move (onRequest)));

    for (int attempt = 0; attempt < 2; ++attempt) {
        // A socket left behind by an instance that ended without removing it makes way; a file
        // of any other kind is not ours to remove.
        const auto check = ipc::clear_socket_path (path);
        if (check.state == ipc::SocketPathState::in_use) {
            if (askRunningInstance (path))
                return nullptr;
            break;
        }
        if (! check.is_free()) {
            std::fprintf (stderr, "Zelk-i Control: %s; a later start will not find this one\n",
                          check.describe (path).c_str());
            break;
        }
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        if (::bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof address) == 0 && ::listen (fd, 4) == 0)
            return std::unique_ptr<InstanceBeacon> (new InstanceBeacon (fd, std::move (onRequest)));
        const int error = errno;
        ::close (fd);
        // Taken by another start in the meantime: look again.
        if (error != EADDRINUSE)
            break;
    }
    // Without a beacon the program still runs; it only cannot be found by a later start.
    return std::unique_ptr<InstanceBeacon> (new InstanceBeacon (-1, std::move (onRequest)));
}

InstanceBeacon::InstanceBeacon (int fd, std::function<void()> request)
    : listenFd (fd), onRequest (std::move (request))
{
    if (listenFd >= 0)
        thread = std::thread ([this] { serve(); });
}

InstanceBeacon::~InstanceBeacon()
{
    if (listenFd < 0)
        return;
    stopping = true;
    // Wakes the accept below.
    ::shutdown (listenFd, SHUT_RDWR);
    thread.join();
    ::close (listenFd);
    ::unlink (socketPath().c_str());
}

void InstanceBeacon::serve()
{
    while (! stopping) {
        const int client = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        char buffer[16];
        const ssize_t got = ::recv (client, buffer, sizeof buffer, 0);
        ::close (client);
        if (got > 0 && ! stopping && onRequest)
            onRequest();
    }
}
