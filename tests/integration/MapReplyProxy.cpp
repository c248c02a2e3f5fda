/*
 * Puts a proxy in front of a kernel host. The constructor listens and starts an accepting thread;
 * each accepted client gets its own host connection and a forwarding thread. Each forwarding
 * thread passes messages both ways and rewrites the replies that carry one descriptor. All the
 * threads also poll one shared eventfd. The destructor writes to that eventfd, and since no thread
 * ever reads it, it stays readable and wakes each thread's poll. It joins the acceptor before the
 * forwarding threads.
 */
#include "MapReplyProxy.h"

#include <iokit/IOKitWire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

MapReplyProxy::MapReplyProxy(const std::string& path, const std::string& host_path, const std::string& folder,
                             LentMemory lent)
    : m_host_path(host_path)
    , m_folder(folder)
    , m_lent(lent)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // Copies at most sun_path minus one bytes, so the zeroed address keeps a terminating zero.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    m_wake.reset(::eventfd(0, EFD_CLOEXEC));
    // On any failure m_listen stays invalid, ok() is false and no thread starts.
    if (!fd.valid() || !m_wake.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd.get(), 16) != 0)
        return;
    m_listen = std::move(fd);
    m_acceptor = std::thread(&MapReplyProxy::accept_loop, this);
}

MapReplyProxy::~MapReplyProxy()
{
    const uint64_t one = 1;
    if (m_wake.valid())
        [[maybe_unused]] ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    // The acceptor first: no connection is added after it ended.
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (std::thread& thread : m_threads)
        thread.join();
}

void MapReplyProxy::accept_loop()
{
    for (;;) {
        pollfd fds[2] = { { m_listen.get(), POLLIN, 0 }, { m_wake.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // The wake is checked first, so shutdown wins over a waiting client.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        ipc::UniqueFd client(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid())
            continue;
        // When the host cannot be reached, the client is closed as `client` goes out of scope.
        ipc::Channel host = ipc::Channel::connect(m_host_path);
        if (!host.valid())
            continue;
        std::lock_guard<std::mutex> guard(m_lock);
        m_threads.emplace_back(&MapReplyProxy::forward, this, ipc::Channel(std::move(client)), std::move(host));
    }
}

void MapReplyProxy::forward(ipc::Channel client, ipc::Channel host)
{
    for (;;) {
        pollfd fds[3] = { { client.fd(), POLLIN, 0 }, { host.fd(), POLLIN, 0 }, { m_wake.get(), POLLIN, 0 } };
        if (::poll(fds, 3, -1) < 0 && errno != EINTR)
            return;
        if (fds[2].revents)
            return;
        ipc::Message message;
        // Both sides may be ready in one poll, and requests go first. A hang-up also sets revents,
        // so the failing receive then ends the thread.
        if (fds[0].revents) {
            if (!client.receive(message) || !host.send(message))
                return;
        }
        if (fds[1].revents) {
            if (!host.receive(message))
                return;
            // A reply carrying exactly one descriptor is taken as a map reply; one that does not
            // decode as such passes on unchanged.
            if (message.kind == iokit_wire::kReply && message.fds.size() == 1)
                rewrite(message);
            if (!client.send(message))
                return;
        }
    }
}

// Gives the reply's client what the case lends instead of what the host lent.
void MapReplyProxy::rewrite(ipc::Message& reply)
{
    ipc::BodyReader reader(reply.body);
    uint32_t request_id = 0;
    int32_t result = 0;
    iokit_wire::MapReply mapped;
    if (!reader.get(request_id) || !reader.get(result))
        return;
    ipc::BodyReader rest(reply.body);
    rest.skip(sizeof request_id + sizeof result);
    if (!iokit_wire::decode(rest, mapped))
        return;

    ipc::UniqueFd lent;
    switch (m_lent) {
    case LentMemory::empty_memory_object:
        lent.reset(::memfd_create("lent-empty", MFD_CLOEXEC));
        break;
    case LentMemory::short_memory_object:
        lent.reset(::memfd_create("lent-short", MFD_CLOEXEC));
        // One page whatever the reply says. If the resize fails, no descriptor is made and the
        // host's reply passes unchanged.
        if (lent.valid() && ::ftruncate(lent.get(), ::sysconf(_SC_PAGESIZE)) != 0)
            lent.reset();
        break;
    case LentMemory::empty_file: {
        std::string name = m_folder + "/lent-XXXXXX";
        // mkstemp fills in the name's buffer. Unlinking it at once leaves an open, empty file with
        // no name.
        lent.reset(::mkstemp(name.data()));
        ::unlink(name.c_str());
        break;
    }
    case LentMemory::offset_past_the_end: {
        struct stat st {};
        if (::fstat(reply.fds[0].get(), &st) != 0)
            return;
        const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
        // Rounds the size up to whole pages and adds one page. For example, a size of 5000 with
        // 4096-byte pages gives 8192 + 4096 = 12288. The host's own descriptor is then handed on.
        mapped.offset = (uint64_t(st.st_size) + page - 1) / page * page + page;
        lent = std::move(reply.fds[0]);
        break;
    }
    }
    if (!lent.valid())
        return;
    // Rebuilt with the host's request id and result, so the client matches it to its request as
    // before.
    ipc::Message rewritten = iokit_wire::encode_reply(request_id, result, mapped);
    rewritten.fds.push_back(std::move(lent));
    reply = std::move(rewritten);
    // Atomic, since every forwarding thread counts here while the test reads it.
    ++m_rewritten;
}

} // namespace testing_support
