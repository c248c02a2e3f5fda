/*
 * Relays each client of a listening Unix socket to a real server, one thread per connection, and
 * shapes the server's replies by the mode the test sets. The test thread writes the mode, the
 * frame budget and the protocol filter as atomics, and relay threads read them while they run. A
 * relay that holds a reply back sets m_holding under m_lock, which wakes wait_until_holding. The
 * destructor sets m_stopping and then signals the eventfd, which every poll here watches, so the
 * acceptor and each relay see the stop promptly.
 */
#include "SlowRelay.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// How often a relay looks at its mode and at its end while nothing comes.
constexpr int kLookAgainMs = 100;
// The gap between the bytes sent in byte_a_second and after a huge header.
constexpr auto kDripInterval = std::chrono::seconds(1);
// 16 << 20 is 16777216 bytes, the body length the huge header announces.
constexpr uint32_t kHugeBodyBytes = 16u << 20;
// A frame's header: its body's length, its kind, its descriptors' count.
constexpr size_t kFrameHeaderBytes = 12;

bool address_of(const std::string& path, sockaddr_un* address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path, so the longest path accepted is one
    // byte shorter than sun_path.
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Returns a connected socket, or -1 with nothing left open when any step fails.
int connect_to(const std::string& path)
{
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && address_of(path, &address)
        && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

void close_all(std::vector<int>& fds)
{
    // The vector is cleared so that a later close_all on it cannot close the same numbers twice.
    for (int fd : fds)
        ::close(fd);
    fds.clear();
}

// What came on `from`, with the descriptors passed with it. False at its end.
bool take(int from, std::string& bytes, std::vector<int>& fds)
{
    // One non-blocking read of at most 64 KiB and 16 descriptors. EAGAIN counts as a wake with
    // nothing to read and returns true; an orderly close (0) or an error returns false.
    char data[65536];
    iovec iov { data, sizeof data };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr message {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(from, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return true;
    if (n <= 0)
        return false;
    bytes.append(data, size_t(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // The descriptor count comes from the message's length past its header; three descriptors
        // give CMSG_LEN(12) - CMSG_LEN(0) = 12 bytes, so 12 / 4 = 3.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    return true;
}

// Sends `bytes` to `to`, the descriptors with the first of them (then closed here). False when
// the peer has gone.
bool give(int to, const char* bytes, size_t length, std::vector<int>& fds)
{
    // A partial send loops for the rest. The descriptors ride only on the first sendmsg that
    // succeeds, because close_all empties fds after it.
    while (length > 0) {
        iovec iov { const_cast<char*>(bytes), length };
        msghdr message {};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)] {};
        if (!fds.empty() && fds.size() <= 16) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a vanished peer into an error and a false return instead of SIGPIPE.
        const ssize_t n = ::sendmsg(to, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Once sent, the receiver has its own copies of the descriptors, so the relay's copies are
        // closed.
        close_all(fds);
        bytes += n;
        length -= size_t(n);
    }
    return true;
}

} // namespace

SlowRelay::SlowRelay(const std::string& path, const std::string& server_path)
    : m_server_path(server_path)
{
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    m_wake = ::eventfd(0, EFD_CLOEXEC);
    // On any failure m_listener stays -1, so ok() is false and no acceptor thread starts.
    if (fd < 0 || m_wake < 0 || !address_of(path, &address)
        || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_listener = fd;
    m_acceptor = std::thread([this] { accept_loop(); });
}

SlowRelay::~SlowRelay()
{
    // Set before the wake so that every thread the wake reaches already sees the stop.
    m_stopping.store(true);
    if (m_wake >= 0) {
        const uint64_t one = 1;
        // The eventfd is never read, so it stays readable and every later poll on it returns at
        // once.
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof one);
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    // The acceptor is joined first, so no thread appends to m_relays while they are joined.
    for (std::thread& relay : m_relays)
        relay.join();
    if (m_listener >= 0)
        ::close(m_listener);
    if (m_wake >= 0)
        ::close(m_wake);
}

bool SlowRelay::wait_until_holding(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // m_holding is only ever set, never cleared, so once any relay has held a reply, every later
    // call returns true at once.
    return m_changed.wait_for(lock, limit, [this] { return m_holding; });
}

void SlowRelay::note_holding()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_holding = true;
    m_changed.notify_all();
}

bool SlowRelay::claim_passed_frame()
{
    uint64_t left = m_pass_frames.load();
    // compare_exchange_weak reloads `left` on failure, so relays racing for the budget each take a
    // different frame: with 2 left and 3 callers, two get true and one gets false.
    while (left > 0 && !m_pass_frames.compare_exchange_weak(left, left - 1)) { }
    return left > 0;
}

void SlowRelay::accept_loop()
{
    while (!m_stopping.load()) {
        pollfd fds[2] = { { m_listener, POLLIN, 0 }, { m_wake, POLLIN, 0 } };
        // On a poll error or a wake, the loop goes back to check m_stopping instead of accepting.
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard<std::mutex> guard(m_lock);
        m_relays.emplace_back([this, client] { relay(client); });
    }
}

void SlowRelay::relay(int client)
{
    const int server = connect_to(m_server_path);
    std::string counting;      // of a frame still to pass whole, not complete yet
    std::vector<int> counting_fds;
    std::string held;          // of a reply, not passed on yet
    std::vector<int> held_fds; // passed with it
    Mode mode = Mode::pass;    // of the reply being held
    bool silent = false;       // the rest of what the server says is dropped
    bool drip_zeros = false;   // the body of a huge header, a byte at a time
    bool server_open = server >= 0;
    // -1 means not yet known, 1 means the mode applies, 0 means every reply passes.
    int slowed = -1; // whether the mode applies here: known with the first request

    auto next_byte = Clock::now();
    // If the server cannot be reached, the loop never runs and only the client is closed.
    while (!m_stopping.load() && server >= 0) {
        pollfd fds[3] = { { client, POLLIN, 0 }, { server, short(server_open ? POLLIN : 0), 0 }, { m_wake, POLLIN, 0 } };
        ::poll(fds, 3, kLookAgainMs);
        if (fds[0].revents) {
            std::string request;
            std::vector<int> request_fds;
            // The relay ends when the client goes or the server stops taking requests.
            if (!take(client, request, request_fds) || (request.empty() && (fds[0].revents & POLLHUP))
                || !give(server, request.data(), request.size(), request_fds)) {
                close_all(request_fds);
                break;
            }
            if (slowed < 0 && request.size() >= 8) {
                uint32_t kind = 0;
                std::memcpy(&kind, request.data() + 4, sizeof kind);
                const uint32_t protocol = m_protocol.load();
                // The kind is at offset 4 of the frame header. With protocol 0x1200, a first
                // request of kind 0x1203 masks to 0x1200, so this connection is slowed.
                slowed = protocol == 0 || (kind & ~0xFFu) == protocol;
            }
        }
        if (server_open && fds[1].revents) {
            std::string reply;
            std::vector<int> reply_fds;
            server_open = take(server, reply, reply_fds) && !(reply.empty() && (fds[1].revents & POLLHUP));
            // The frames still to pass whole go on as they are; what follows them meets the mode.
            counting += reply;
            counting_fds.insert(counting_fds.end(), reply_fds.begin(), reply_fds.end());
            reply.clear();
            reply_fds.clear();
            // The first 4 header bytes give the body length; a body of 20 needs 32 buffered bytes
            // before the frame passes whole. An incomplete frame waits in counting for more bytes.
            while (!silent && counting.size() >= kFrameHeaderBytes) {
                uint32_t body = 0;
                std::memcpy(&body, counting.data(), sizeof body);
                if (counting.size() < kFrameHeaderBytes + body || !claim_passed_frame())
                    break;
                if (!give(client, counting.data(), kFrameHeaderBytes + body, counting_fds))
                    server_open = false;
                counting.erase(0, kFrameHeaderBytes + body);
            }
            // Once the budget is used up, everything left over, even part of a frame, goes to the
            // mode.
            if (m_pass_frames.load() == 0) {
                reply.swap(counting);
                reply_fds.swap(counting_fds);
            }
            if (silent || reply.empty()) {
                close_all(reply_fds);
            } else {
                // The mode is fixed when a new reply starts to be held, so a reply already being
                // dripped keeps its mode across set_mode.
                if (held.empty())
                    mode = slowed == 0 ? Mode::pass : m_mode.load();
                switch (mode) {
                case Mode::pass:
                    if (!give(client, reply.data(), reply.size(), reply_fds))
                        server_open = false;
                    break;
                case Mode::byte_a_second:
                    held += reply;
                    held_fds.insert(held_fds.end(), reply_fds.begin(), reply_fds.end());
                    note_holding();
                    break;
                case Mode::half_reply:
                    // A 30-byte reply sends 15 bytes, with the reply's descriptors. `silent` then
                    // drops everything else while the client connection stays open.
                    give(client, reply.data(), reply.size() / 2, reply_fds);
                    close_all(reply_fds);
                    silent = true;
                    note_holding();
                    break;
                case Mode::huge_header: {
                    // The real header's kind, with a body far larger than will ever come.
                    uint32_t header[3] = { kHugeBodyBytes, 0, 0 };
                    if (reply.size() >= 8)
                        std::memcpy(&header[1], reply.data() + 4, sizeof header[1]);
                    std::vector<int> none;
                    give(client, reinterpret_cast<const char*>(header), sizeof header, none);
                    close_all(reply_fds);
                    silent = true;
                    drip_zeros = true;
                    note_holding();
                    break;
                }
                }
            }
        }
        // One byte per kDripInterval. Held descriptors go with the first byte; with huge_header
        // and nothing held, the bytes are zeros for as long as the relay runs.
        if ((!held.empty() || drip_zeros) && Clock::now() >= next_byte) {
            const char zero = 0;
            const char* byte = held.empty() ? &zero : held.data();
            if (!give(client, byte, 1, held_fds))
                break;
            if (!held.empty())
                held.erase(0, 1);
            next_byte = Clock::now() + kDripInterval;
        }
        // Silent or dripping connections stay open after the server closes, so the client waits
        // out its own limit.
        if (!server_open && held.empty() && !drip_zeros && !silent)
            break;
    }
    close_all(held_fds);
    close_all(counting_fds);
    if (server >= 0)
        ::close(server);
    ::close(client);
}

} // namespace testing_support
