#include "CommandSocket.h"

#include "ClientOutbox.h"
#include "LineReader.h"

#include <ipc/LogRateLimit.h>
#include <zelk/cli/PeerText.h>
#include <ipc/SocketPath.h>
#include <ipc/SocketPathCheck.h>
#include <ipc/SocketTrust.h>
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
#include <system_error>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool socket_address(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// Named when $ZELKFW_MIDISERVER_SOCKET names it, or when it lies beside a kernel socket the user
// named; else in the per-user folder.
ipc::SocketNaming command_socket_naming()
{
    if (const char* path = std::getenv("ZELKFW_MIDISERVER_SOCKET"); path && *path)
        return ipc::SocketNaming::named;
    return ipc::kernel_socket_naming();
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

// Says on standard error what the server did about a client, a few lines at a time: a client
// can make it happen again and again.
void log_client_fault(ipc::LogRateLimit& limit, const std::string& what)
{
    if (auto line = limit.admit("zelkfw-midiserver: " + what))
        std::fprintf(stderr, "%s\n", line->c_str());
}

// Answers a client that is not served with "error REASON" and ends its connection. The socket is
// new, so the line fits in its buffer; a client that has gone already misses nothing.
void refuse(int fd, const std::string& reason)
{
    const std::string line = "error " + reason + "\n";
    while (::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) { }
    ::shutdown(fd, SHUT_RDWR);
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
        , outbox(kMaxQueuedBytes)
        , out(&outbox)
        , commands(server, out)
    {
    }
    // Closed only now: a late monitor line must not reach a socket number reused by another.
    ~Connection() { ::close(fd); }
    int fd;
    ClientOutbox outbox;
    std::ostream out;
    MidiCommands commands;
};

void CommandListener::start_detached(std::function<void()> serve)
{
    std::thread(std::move(serve)).detach();
}

std::unique_ptr<CommandListener> CommandListener::start(coremidi::MidiServer& server, const std::string& path,
    std::string* error, ThreadStarter start_thread)
{
    sockaddr_un address;
    if (!socket_address(path, &address)) {
        *error = "the command socket path is too long: " + path;
        return nullptr;
    }
    if (std::string why; !ipc::make_private_parent(path, command_socket_naming(), &why)) {
        *error = "cannot listen at " + path + ": " + why;
        return nullptr;
    }
    // A socket left by a server that ended without removing it is replaced; anything else stays.
    ipc::SocketPathCheck check;
    ipc::UniqueFd listening = ipc::listen_at(path, command_socket_naming(), SOCK_CLOEXEC, 16, &check);
    if (!listening.valid()) {
        *error = check.state == ipc::SocketPathState::in_use
            ? "another MIDI server runs at " + path + ": " + check.holder_text()
            : check.describe(path);
        return nullptr;
    }
    const ipc::OwnSocketFile own = ipc::own_socket_file(path);
    int wake[2] = { -1, -1 };
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        *error = "cannot listen at " + path + ": " + std::strerror(errno);
        ipc::remove_own_socket_file(own);
        return nullptr;
    }
    const int fd = listening.release();
    std::unique_ptr<CommandListener> listener(
        new CommandListener(server, path, fd, wake[0], wake[1], std::move(start_thread)));
    listener->m_socket_file = own;
    try {
        listener->m_acceptor = std::thread(&CommandListener::accept_loop, listener.get());
    } catch (const std::system_error& failure) {
        *error = std::string("cannot listen at ") + path + ": no thread for it: " + failure.what();
        return nullptr; // the destructor finds no acceptor to wait for, and removes the socket
    }
    return listener;
}

CommandListener::CommandListener(coremidi::MidiServer& server, std::string path, int fd, int wake_read, int wake_write,
    ThreadStarter start_thread)
    : m_server(server)
    , m_start_thread(std::move(start_thread))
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
    // Only its own socket: another server's, put at the path since, stays.
    ipc::remove_own_socket_file(m_socket_file);
    ::close(m_fd);
    std::unique_lock<std::mutex> lock(m_lock);
    for (const auto& connection : m_connections)
        ::shutdown(connection->fd, SHUT_RDWR); // ends the connection's reads and writes
    m_idle.wait(lock, [this] { return m_serving == 0; });
    lock.unlock();
    ::close(m_wake_read);
    ::close(m_wake_write);
}

void CommandListener::accept_loop()
{
    static ipc::LogRateLimit s_over_cap;
    static ipc::LogRateLimit s_no_thread;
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
        bool full = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            full = m_serving >= kMaxClients;
        }
        if (full) {
            refuse(fd, "the MIDI server serves " + std::to_string(kMaxClients)
                    + " clients at once; try again when one has finished");
            ::close(fd);
            log_client_fault(s_over_cap, "refused a client: " + std::to_string(kMaxClients) + " are served");
            continue;
        }
        // The socket's own buffer is bounded too: what a client can leave unread is this and its
        // queue.
        const int buffer_bytes = int(kSocketBufferBytes);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
        auto connection = std::make_shared<Connection>(m_server, fd);
        connection->commands.set_keep_alive(connection);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_connections.push_back(connection);
            ++m_serving;
        }
        try {
            // The thread holds the only other reference, and gives it up before it says it is done.
            m_start_thread([this, served = connection]() mutable { serve(std::move(served)); });
        } catch (const std::system_error& failure) {
            // Only this client goes without: the ones served go on, and a later one may find a
            // thread again.
            refuse(fd, std::string("the MIDI server cannot serve another client now: ") + failure.what());
            log_client_fault(s_no_thread, std::string("refused a client: no thread for it: ") + failure.what());
            forget(connection);
        }
    }
}

void CommandListener::serve(std::shared_ptr<Connection> connection)
{
    static ipc::LogRateLimit s_not_reading;
    static ipc::LogRateLimit s_too_long;
    const int fd = connection->fd;
    LineReader reader(kMaxLineBytes);
    bool reading = true;
    for (;;) {
        std::string line;
        LineReader::Next next = LineReader::Next::more;
        while (reading && (next = reader.next(&line)) == LineReader::Next::line)
            reading = connection->commands.run_line(line); // "quit" ends this client's connection, not the server
        if (reading && next == LineReader::Next::too_long) {
            connection->commands.print_line("error a command line is at most " + std::to_string(kMaxLineBytes)
                + " bytes long");
            log_client_fault(s_too_long, "disconnected a client: it sent a line longer than "
                    + std::to_string(kMaxLineBytes) + " bytes");
            reading = false;
        }
        if (connection->outbox.overflowed()) {
            // Said as it was: a client that left its answers unread, or one answer larger than a
            // client may have waiting.
            if (connection->outbox.overflowed_unread())
                log_client_fault(s_not_reading, "disconnected a client that did not read what it was sent ("
                        + std::to_string(kMaxQueuedBytes / 1024) + " KiB waited)");
            else
                log_client_fault(s_not_reading, "disconnected a client: an answer to it was longer than the "
                        + std::to_string(kMaxQueuedBytes / 1024) + " KiB a client may have waiting");
            break;
        }
        // What waits goes as far as the socket takes it; once the client is done (or is to be
        // closed) it gets that one try.
        const ClientOutbox::Sent sent = connection->outbox.send_to(fd);
        if (sent == ClientOutbox::Sent::gone || !reading)
            break;
        pollfd fds[2] = { { fd, short(POLLIN | (sent == ClientOutbox::Sent::partly ? POLLOUT : 0)), 0 },
            { connection->outbox.wake_fd(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            connection->outbox.clear_wake();
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0)
                reader.add(chunk, size_t(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                reading = false; // the client has gone, or sends no more
        }
    }
    // The client went: its monitors go with it.
    connection->commands.unmonitor_all();
    ::shutdown(fd, SHUT_RDWR);
    forget(connection);
}

void CommandListener::forget(std::shared_ptr<Connection>& connection)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_connections.erase(std::find(m_connections.begin(), m_connections.end(), connection));
    connection.reset();
    --m_serving;
    m_idle.notify_all();
}

//==== Client

namespace {

// Prints a line the server sent on standard output, as a peer's text; false when it cannot be
// written (the reader has gone): the command ends there, and the write check at exit says so.
bool print_server_line(const std::string& line)
{
    std::cout << zelk::cli::printable_peer_text(line) << std::endl;
    return bool(std::cout);
}

} // namespace

int run_on_server(const std::string& path, const std::string& line, bool follow, long seconds)
{
    ipc::TrustedConnection connection = ipc::connect_trusted(path, command_socket_naming());
    if (connection.distrusted()) {
        std::cerr << "zelkfw-midiserver: not connecting: " << connection.distrust << '\n';
        return 1;
    }
    if (!connection.connected())
        return -1;
    const int fd = connection.fd.release();
    // One deadline for the whole answer, up to its "ok" or "error", from the send on.
    const uint64_t deadline_ns = ipc::StopRequest::now_ns() + kServerReplyLimitNs;
    // A server that turns this client away (it serves as many as it can) may have closed the
    // connection before the request went: its answer is read all the same. A server is there,
    // so no other is started in its place.
    const std::string request = line + "\n";
    while (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) { }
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
                std::cerr << "zelkfw-midiserver: the MIDI server at " << path << " ended the connection\n";
            ::close(fd);
            return 1;
        }
        if (reply == "ok") {
            status = 0;
            break;
        }
        if (reply.rfind("error ", 0) == 0) {
            std::cerr << "zelkfw-midiserver: " << zelk::cli::printable_peer_text(reply.substr(6)) << '\n';
            ::close(fd);
            return 1;
        }
        if (!print_server_line(reply)) {
            ::close(fd);
            return 1;
        }
    }
    if (follow) {
        ipc::StopRequest::test_point("monitoring");
        const int stop_fd = ipc::StopRequest::fd();
        timespec start {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            // What already arrived is printed before waiting again.
            bool written = true;
            while (written && buffer.find('\n') != std::string::npos) {
                read_line(fd, buffer, &reply);
                written = print_server_line(reply);
            }
            if (!written) {
                status = 1;
                break;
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
                    std::cerr << "zelkfw-midiserver: the MIDI server at " << path << " ended the connection\n";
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
