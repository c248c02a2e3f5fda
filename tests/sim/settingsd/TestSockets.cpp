/*
 * Implements the test helpers on the host's local stream sockets. Each helper fills its address
 * through local_address and closes what it opened before returning, except FullListener, which
 * keeps every descriptor until it is destroyed.
 */
#include "TestSockets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace settingsd_test {

namespace {

sockaddr_un local_address(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most 107 bytes are copied, so the last byte stays a
    // terminator and a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

} // namespace

TempFolder::TempFolder()
{
    char pattern[] = "/tmp/zelk-settingsd-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    // An empty path marks a failed mkdtemp; the destructor then removes nothing.
    m_path = made ? made : "";
}

TempFolder::~TempFolder()
{
    if (!m_path.empty())
        std::system(("rm -rf '" + m_path + "'").c_str());
}

int connect_once(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return errno;
    const sockaddr_un address = local_address(path);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

bool leave_stale_socket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_un address = local_address(path);
    // Closing without listen leaves the file on disk with nobody behind it.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

FullListener::FullListener(const std::string& path)
{
    const sockaddr_un address = local_address(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return;
    m_fds.push_back(listener);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 0) != 0)
        return;
    // Non-blocking connects queue until the zero backlog is full; only a refusal with EAGAIN sets
    // ok, while any other failure or 1024 accepted connects leave it false.
    for (int i = 0; i < 1024; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return;
        m_fds.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            m_ok = errno == EAGAIN;
            return;
        }
    }
}

FullListener::~FullListener()
{
    for (int fd : m_fds)
        ::close(fd);
}

} // namespace settingsd_test
