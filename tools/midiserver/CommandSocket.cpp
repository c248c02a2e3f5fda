#include "CommandSocket.h"

#include <ipc/SocketPath.h>
#include <ipc/SocketPathCheck.h>
#include <ipc/Wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <ostream>
#include <poll.h>
#include <streambuf>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Writes whole buffers to a socket; a peer that has gone makes the writes fail quietly.
class SocketBuf final : public std::streambuf {
public:
    explicit SocketBuf(int fd) : m_fd(fd) { }

protected:
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
            m_pending.push_back(char(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        m_pending.append(s, size_t(n));
        return n;
    }
    int sync() override
    {
        size_t done = 0;
        while (done < m_pending.size()) {
            const ssize_t n = ::send(m_fd, m_pending.data() + done, m_pending.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
        m_pending.clear();
        return 0;
    }

private:
    int m_fd;
    std::string m_pending;
};

bool socket_address(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

int connect_to(const std::string& path)
{
    sockaddr_un address;
    if (!socket_address(path, &address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one line (without its newline); false at the end of the stream, or when none came by
// `deadline_ns` (*silent then says so).
bool read_line(int fd, std::string& buffer, std::string* line, uint64_t deadline_ns = UINT64_MAX,
               bool* silent = nullptr)
{
    for (;;) {
        const size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            *line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        if (deadline_ns != UINT64_MAX && ipc::wait_readable(fd, deadline_ns) != ipc::WaitEnd::ready) {
            if (silent)
                *silent = true;
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
}

// How long a client waits for the server's next line: the server's own calls to the kernel host
// end within the reply limit, and it answers after them.
constexpr uint64_t kServerReplyLimitNs = 2 * ipc::kReplyLimitMs * 1000000ull;

} // namespace

std::string command_socket_path()
{
    if (const char* path = std::getenv("ZELKFW_MIDISERVER_SOCKET"); path && *path)
        return path;
    const std::string kernel = ipc::kernel_socket_path();
    const size_t slash = kernel.rfind('/');
    return (slash == std::string::npos ? std::string() : kernel.substr(0, slash + 1)) + "midiserver.sock";
}

//==== Server

struct CommandListener::Connection {
    explicit Connection(coremidi::MidiServer& server, int socket)
        : fd(socket)
        , buf(socket)
        , out(&buf)
        , commands(server, out)
    {
    }
    // Closed only now: a late monitor line must not reach a socket number reused by another.
    ~Connection() { ::close(fd); }
    int fd;
    SocketBuf buf;
    std::ostream out;
    MidiCommands commands;
};

std::unique_ptr<CommandListener> CommandListener::start(coremidi::MidiServer& server, const std::string& path,
    std::string* error)
{
    sockaddr_un address;
    if (!socket_address(path, &address)) {
        *error = "the command socket path is too long: " + path;
        return nullptr;
    }
    ipc::make_private_parent(path);
    // A socket left by a server that ended without removing it is replaced; anything else stays.
    ipc::SocketPathCheck check;
    ipc::UniqueFd listening = ipc::listen_at(path, SOCK_CLOEXEC, 16, &check);
    if (!listening.valid()) {
        *error = check.state == ipc::SocketPathState::in_use
            ? "another MIDI server runs at " + path + ": " + check.holder_text()
            : check.describe(path);
        return nullptr;
    }
    int wake[2] = { -1, -1 };
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        *error = "cannot listen at " + path + ": " + std::strerror(errno);
        ::unlink(path.c_str());
        return nullptr;
    }
    const int fd = listening.release();
    std::unique_ptr<CommandListener> listener(new CommandListener(server, path, fd, wake[0], wake[1]));
    listener->m_acceptor = std::thread(&CommandListener::accept_loop, listener.get());
    return listener;
}

CommandListener::CommandListener(coremidi::MidiServer& server, std::string path, int fd, int wake_read, int wake_write)
    : m_server(server)
    , m_path(std::move(path))
    , m_fd(fd)
    , m_wake_read(wake_read)
    , m_wake_write(wake_write)
{
}

CommandListener::~CommandListener()
{
    const char byte = 0;
    while (::write(m_wake_write, &byte, 1) < 0 && errno == EINTR) { }
    if (m_acceptor.joinable())
        m_acceptor.join();
    ::unlink(m_path.c_str());
    ::close(m_fd);
    std::unique_lock<std::mutex> lock(m_lock);
    for (const auto& connection : m_connections)
        ::shutdown(connection->fd, SHUT_RDWR); // ends the connection's read
    m_idle.wait(lock, [this] { return m_serving == 0; });
    lock.unlock();
    ::close(m_wake_read);
    ::close(m_wake_write);
}

void CommandListener::accept_loop()
{
    for (;;) {
        pollfd fds[2] = { { m_fd, POLLIN, 0 }, { m_wake_read, POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        auto connection = std::make_shared<Connection>(m_server, fd);
        connection->commands.set_keep_alive(connection);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_connections.push_back(connection);
            ++m_serving;
        }
        std::thread(&CommandListener::serve, this, std::move(connection)).detach();
    }
}

void CommandListener::serve(std::shared_ptr<Connection> connection)
{
    std::string buffer;
    std::string line;
    while (read_line(connection->fd, buffer, &line)) {
        if (!connection->commands.run_line(line))
            break; // "quit" ends this client's connection, not the server
    }
    // The client went: its monitors go with it.
    connection->commands.unmonitor_all();
    ::shutdown(connection->fd, SHUT_RDWR);
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.erase(std::find(m_connections.begin(), m_connections.end(), connection));
    connection.reset();
    --m_serving;
    m_idle.notify_all();
}

//==== Client

int run_on_server(const std::string& path, const std::string& line, bool follow, long seconds)
{
    const int fd = connect_to(path);
    if (fd < 0)
        return -1;
    // One deadline for the whole answer, up to its "ok" or "error", from the send on.
    const uint64_t deadline_ns = ipc::StopRequest::now_ns() + kServerReplyLimitNs;
    const std::string request = line + "\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        return -1;
    }
    std::string buffer;
    std::string reply;
    int status = 1;
    for (;;) {
        bool silent = false;
        if (!read_line(fd, buffer, &reply, deadline_ns, &silent)) {
            if (silent && ipc::StopRequest::requested())
                std::cerr << "zelkfw-midiserver: stopped by " << ipc::StopRequest::signal_name(ipc::StopRequest::signal())
                          << " while waiting for the MIDI server at " << path << '\n';
            else if (silent)
                std::cerr << "zelkfw-midiserver: the MIDI server at " << path << " did not answer within "
                          << kServerReplyLimitNs / 1000000000ull << " s\n";
            else
                std::cerr << "zelkfw-midiserver: the MIDI server ended the connection\n";
            ::close(fd);
            return 1;
        }
        if (reply == "ok") {
            status = 0;
            break;
        }
        if (reply.rfind("error ", 0) == 0) {
            std::cerr << "zelkfw-midiserver: " << reply.substr(6) << '\n';
            ::close(fd);
            return 1;
        }
        std::cout << reply << std::endl;
    }
    if (follow) {
        ipc::StopRequest::test_point("monitoring");
        const int stop_fd = ipc::StopRequest::fd();
        timespec start {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            // What already arrived is printed before waiting again.
            while (buffer.find('\n') != std::string::npos) {
                read_line(fd, buffer, &reply);
                std::cout << reply << std::endl;
            }
            int timeout_ms = -1;
            if (seconds > 0) {
                timespec now {};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const long elapsed_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
                if (elapsed_ms >= seconds * 1000)
                    break;
                timeout_ms = int(seconds * 1000 - elapsed_ms);
            }
            pollfd fds[2] = { { fd, POLLIN, 0 }, { stop_fd, POLLIN, 0 } };
            const int ready = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0 || ipc::StopRequest::requested())
                break;
            if (fds[0].revents) {
                char chunk[4096];
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    std::cerr << "zelkfw-midiserver: the MIDI server ended the connection\n";
                    status = 1;
                    break;
                }
                buffer.append(chunk, size_t(n));
            }
        }
    }
    ::close(fd);
    return status;
}
