// Fuzz target over the kernel host's wire: a client process's connection to zelkfw-kerneld's
// socket, with frames of every kind the host routes (IOKit requests, FireWire device access,
// simulator control), kinds it does not speak, raw bytes that break the framing, and descriptors
// passed along. The host runs in this process (its own threads, a socket in a temporary folder)
// with one simulated mixer; each input is one connection, and the host must answer a fresh one
// after it.
//
// Input layout: a sequence of records, each
//   byte 0      bits 0-4 the kind (an index into kKinds), bit 5 descriptors along, bit 6 a header
//               that announces more body than follows, bit 7 raw bytes instead of a frame
//   bytes 1-2   length L of what follows (little-endian, cut to what is left)
//   L bytes     the body (or the raw bytes)
// Simulator control is kept to "list" and "bus-reset": the others plug, unplug and break mixers,
// which would change the host under the inputs that follow.

#include <KernelHost.h>
#include <firewire_user/FireWireUserWire.h>
#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>
#include <kern/Log.h>
#include <simctl/SimControlProtocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kKinds[] = {
    iokit_wire::kGetMatchingServices, iokit_wire::kServiceOpen, iokit_wire::kServiceClose,
    iokit_wire::kCallMethod, iokit_wire::kSetNotificationPort, iokit_wire::kMapMemory,
    iokit_wire::kAddMatchingNotification, iokit_wire::kRemoveMatchingNotification, iokit_wire::kObjectRelease,
    iokit_wire::kServiceGetProperty, iokit_wire::kReply, iokit_wire::kAsyncResult, iokit_wire::kMatchingEvent,
    fwuser_wire::kOpen, fwuser_wire::kClose, fwuser_wire::kRead, fwuser_wire::kWrite, fwuser_wire::kReply,
    simctl::kRequest, simctl::kReply, 0, 0xFFFFFFFF, iokit_wire::kKindBase, fwuser_wire::kKindBase,
};
constexpr size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

// How often (in inputs) a fresh connection must be answered.
constexpr unsigned kCheckEvery = 64;

kerneld::KernelHost* g_host = nullptr; // lives until the process ends, as a kernel does
std::string g_socket;

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "hostwire fuzzer: %s\n", what);
    std::abort();
}

// Descriptors a client might pass: shared memory, a pipe, a file.
std::vector<int> MakeDescriptors(size_t count)
{
    std::vector<int> fds;
    for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        switch (i % 3) {
        case 0:
            fd = ::memfd_create("fuzz", MFD_CLOEXEC);
            if (fd >= 0 && ::ftruncate(fd, 4096) != 0) {
                ::close(fd);
                fd = -1;
            }
            break;
        case 1: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                ::close(ends[1]);
                fd = ends[0];
            }
            break;
        }
        default:
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            break;
        }
        if (fd >= 0)
            fds.push_back(fd);
    }
    return fds;
}

// Writes `bytes` with `fds` along (closed here afterwards). False when the host ended the
// connection.
bool Send(int socket, const std::vector<uint8_t>& bytes, std::vector<int> fds)
{
    size_t sent = 0;
    bool ok = true;
    while (ok && (sent < bytes.size() || !fds.empty())) {
        iovec iov { const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent };
        uint8_t none = 0;
        if (iov.iov_len == 0) {
            iov.iov_base = &none; // descriptors need at least one byte along
            iov.iov_len = 1;
        }
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * 8)] {};
        if (!fds.empty()) {
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
            cmsg->cmsg_level = SOL_SOCKET;
            cmsg->cmsg_type = SCM_RIGHTS;
            cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
        }
        ssize_t n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        for (int fd : fds)
            ::close(fd);
        fds.clear();
        if (n <= 0)
            ok = false;
        else if (iov.iov_base != &none)
            sent += size_t(n);
    }
    return ok;
}

// Reads (and drops) whatever the host sends until it ends the connection.
void Drain(ipc::Channel& channel)
{
    ipc::Message message;
    while (channel.receive(message)) { }
}

// Waits until the host has finished every connection, so that nothing of one input is still
// running in the host when the next one starts, or when the process ends.
void WaitUntilAllServed()
{
    for (int i = 0; i < 20000 && g_host->client_connections() > 0; ++i)
        ::usleep(1000);
    if (g_host->client_connections() > 0)
        Fail("a connection the client closed was never finished");
}

void ExpectAnswered()
{
    ipc::Channel channel = ipc::Channel::connect(g_socket);
    timeval limit { 20, 0 };
    ::setsockopt(channel.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    iokit_wire::GetMatchingServices request;
    request.matching.class_name = "ZelkFireWire";
    ipc::Message reply;
    if (!channel.send(iokit_wire::encode(1, request)) || !channel.receive(reply) || reply.kind != iokit_wire::kReply)
        Fail("the host no longer answers a new connection");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/zelkfw-hostwire-XXXXXX";
    if (!::mkdtemp(dir))
        Fail("no temporary folder");
    g_socket = std::string(dir) + "/kernel.sock";
    ::setenv("ZELKFW_SETTINGSD_SOCKET", (std::string(dir) + "/settingsd.sock").c_str(), 1);
    kern::set_log_to_stderr(false);
    kerneld::KernelHostOptions options;
    options.socket_path = g_socket;
    options.mixers = { "zelk-i" };
    options.client_limits.frame_time_limit_ms = 1000;
    std::string error;
    g_host = kerneld::KernelHost::start(options, error).release();
    if (!g_host) {
        std::fprintf(stderr, "hostwire fuzzer: %s\n", error.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static unsigned inputs = 0;
    ipc::Channel channel = ipc::Channel::connect(g_socket);
    if (!channel.valid())
        Fail("cannot connect");
    timeval limit { 20, 0 };
    ::setsockopt(channel.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    // Replies are read only after the whole input is sent: the socket's buffers hold what an
    // input of libFuzzer's size sends and makes the host answer.
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t op = data[at];
        size_t length = size_t(data[at + 1]) | (size_t(data[at + 2]) << 8);
        at += 3;
        length = std::min(length, size - at);
        std::vector<uint8_t> body(data + at, data + at + length);
        at += length;

        const uint32_t kind = kKinds[(op & 0x1F) % kKindCount];
        const size_t descriptors = (op & 0x20) ? 1 + length % 3 : 0;
        std::vector<uint8_t> bytes;
        if (op & 0x80) {
            bytes = std::move(body);
            // Raw bytes could spell out any simulator command.
            const uint32_t sim = simctl::kRequest;
            for (size_t i = 0; i + sizeof(sim) <= bytes.size(); ++i)
                if (std::memcmp(bytes.data() + i, &sim, sizeof(sim)) == 0)
                    bytes[i] ^= 0xFF;
        } else {
            if (kind == simctl::kRequest) {
                const std::string command = length % 2 ? "bus-reset" : "list";
                body.assign(command.begin(), command.end());
            }
            const uint32_t declared = (op & 0x40) ? uint32_t(body.size() + 1 + length * 97) : uint32_t(body.size());
            const uint32_t header[3] = { declared, kind, uint32_t(descriptors) };
            bytes.resize(sizeof(header));
            std::memcpy(bytes.data(), header, sizeof(header));
            bytes.insert(bytes.end(), body.begin(), body.end());
        }
        if (!Send(channel.fd(), bytes, MakeDescriptors(descriptors)))
            break;
    }
    ::shutdown(channel.fd(), SHUT_WR);
    Drain(channel);

    if (++inputs % kCheckEvery == 0)
        ExpectAnswered();
    channel = ipc::Channel();
    WaitUntilAllServed();
    return 0;
}
