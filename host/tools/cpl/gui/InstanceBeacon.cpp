#include "InstanceBeacon.h"

#include <ipc/SocketPath.h>
#include <ipc/SocketPathCheck.h>
#include <ipc/SocketTrust.h>
#include <ipc/Wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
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

const char raiseRequest[] = "raise\n";
const char raisedAnswer[] = "raised\n";

enum class Asked { raised, nobody, silent };

// Asks the instance listening on `path` to come to the front, and waits (at most the reply
// limit) for its answer.
Asked askRunningInstance (const std::string& path)
{
    // The folder was made private (or found so) before: the instance there is this user's.
    auto connection = ipc::connect_trusted (path, ipc::SocketNaming::per_user_folder);
    if (! connection.connected())
        return Asked::nobody;
    const int fd = connection.fd.release();
    Asked asked = Asked::nobody;
    // One deadline for the whole answer, from the request on: an instance that answers a byte at
    // a time, or half, holds this start no longer.
    const uint64_t deadline = ipc::reply_deadline_ns();
    if (::send (fd, raiseRequest, sizeof raiseRequest - 1, MSG_NOSIGNAL) == (ssize_t) (sizeof raiseRequest - 1)) {
        asked = Asked::silent;
        char answer[sizeof raisedAnswer] {};
        size_t got = 0;
        while (got < sizeof answer - 1 && ipc::wait_readable (fd, deadline) == ipc::WaitEnd::ready) {
            const ssize_t n = ::recv (fd, answer + got, sizeof answer - 1 - got, MSG_DONTWAIT);
            if (n <= 0 && ! (n < 0 && (errno == EINTR || errno == EAGAIN)))
                break;
            got += n > 0 ? size_t (n) : 0;
        }
        if (std::strcmp (answer, raisedAnswer) == 0)
            asked = Asked::raised;
    }
    ::close (fd);
    return asked;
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

std::unique_ptr<InstanceBeacon> InstanceBeacon::claim (std::function<void()> onRequest, std::string* error)
{
    const auto path = socketPath();
    // Only a folder of this user's alone: another user who made it first could otherwise pose as
    // the running instance, or keep this one from being found.
    if (std::string why; ! ipc::make_private_parent (path, ipc::SocketNaming::per_user_folder, &why)) {
        if (error != nullptr)
            *error = why;
        return nullptr;
    }

    sockaddr_un address;
    if (! fillAddress (address, path))
        return std::unique_ptr<InstanceBeacon> (new InstanceBeacon (-1, std::move (onRequest)));

    for (int attempt = 0; attempt < 2; ++attempt) {
        // A socket left behind by an instance that ended without removing it makes way; a file
        // of any other kind is not ours to remove.
        ipc::SocketPathCheck check;
        ipc::UniqueFd listening = ipc::listen_at (path, ipc::SocketNaming::per_user_folder, SOCK_CLOEXEC, 4, &check);
        if (listening.valid()) {
            std::unique_ptr<InstanceBeacon> beacon (new InstanceBeacon (listening.release(), std::move (onRequest)));
            beacon->socketFile = std::make_unique<ipc::OwnSocketFile> (ipc::own_socket_file (path));
            return beacon;
        }
        if (check.state == ipc::SocketPathState::in_use) {
            const Asked asked = askRunningInstance (path);
            if (asked == Asked::raised)
                return nullptr;
            if (asked == Asked::silent) {
                // Another instance holds the socket but does not answer: a second one would only
                // fight it over the settings.
                if (error != nullptr)
                    *error = "the running instance at " + path + " did not answer within "
                           + std::to_string (ipc::kReplyLimitMs / 1000) + " s";
                return nullptr;
            }
            break;
        }
        std::fprintf (stderr, "Zelk-i Control: %s; a later start will not find this one\n", check.describe (path).c_str());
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
    // Only its own socket: another instance's, put at the path since, stays.
    if (socketFile)
        ipc::remove_own_socket_file (*socketFile);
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
        // The request comes with the connection: one that does not is waited for a second at
        // most, so that it holds neither later starts nor this program's end.
        char buffer[16];
        ssize_t got = 0;
        const uint64_t deadline = ipc::StopRequest::now_ns() + 1000000000ull;
        if (ipc::wait_readable (client, deadline) == ipc::WaitEnd::ready)
            got = ::recv (client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0 && ! stopping && onRequest) {
            onRequest();
            [[maybe_unused]] auto sent = ::send (client, raisedAnswer, sizeof raisedAnswer - 1, MSG_NOSIGNAL);
        }
        ::close (client);
    }
}
