#include "IOKitRelay.h"

#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>

#include <cstring>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

// One client's connection and the relay's own to the host for it.
struct IOKitRelay::Link {
    ipc::Channel client;
    ipc::Channel host;
    std::mutex lock;
    std::map<uint32_t, bool> info_requests; // request ids of engine information asked, not answered
    std::thread requests;
    std::thread replies;
};

IOKitRelay::IOKitRelay(const std::string& path, const std::string& host_path)
    : m_path(path)
    , m_host_path(host_path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0)
        return;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 16) != 0) {
        ::close(m_listener);
        m_listener = -1;
        return;
    }
    m_acceptor = std::thread([this] { accept_clients(); });
}

IOKitRelay::~IOKitRelay()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closing = true;
        m_held_link = nullptr;
    }
    m_changed.notify_all();
    if (m_listener >= 0)
        ::shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    for (Link& link : m_links) {
        link.client.shutdown();
        link.host.shutdown();
        if (link.requests.joinable())
            link.requests.join();
        if (link.replies.joinable())
            link.replies.join();
    }
    if (m_listener >= 0) {
        ::close(m_listener);
        ::unlink(m_path.c_str());
    }
}

void IOKitRelay::accept_clients()
{
    for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        ipc::Channel client { ipc::UniqueFd(fd) };
        ipc::Channel host = ipc::Channel::connect(m_host_path);
        if (!host.valid())
            continue; // the client sees its connection closed, as with no host
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closing)
            return;
        Link& link = m_links.emplace_back();
        link.client = std::move(client);
        link.host = std::move(host);
        link.requests = std::thread([this, &link] { pass_requests(link); });
        link.replies = std::thread([this, &link] { pass_replies(link); });
    }
}

void IOKitRelay::pass_requests(Link& link)
{
    for (ipc::Message message; link.client.receive(message);) {
        Request request;
        request.kind = message.kind;
        ipc::BodyReader reader(message.body);
        uint32_t id = 0;
        if (message.kind == iokit_wire::kCallMethod && reader.get(id)) {
            iokit_wire::CallMethod call;
            if (iokit_wire::decode(reader, call)) {
                request.selector = call.selector;
                if (call.selector == zelk_audio::kSelectorGetEngineInfo) {
                    std::lock_guard<std::mutex> guard(link.lock);
                    link.info_requests[id] = true;
                }
            }
        } else if (message.kind == iokit_wire::kMapMemory && reader.get(id)) {
            iokit_wire::MapMemory map;
            if (iokit_wire::decode(reader, map))
                request.memory_type = map.memory_type;
        }
        hold_if_asked(link, request);
        if (!link.host.send(message))
            break;
    }
    link.host.shutdown();
    link.client.shutdown();
}

void IOKitRelay::pass_replies(Link& link)
{
    for (ipc::Message message; link.host.receive(message);) {
        ipc::BodyReader reader(message.body);
        uint32_t id = 0;
        int32_t result = 0;
        bool info = false;
        if (message.kind == iokit_wire::kReply && reader.get(id) && reader.get(result)) {
            std::lock_guard<std::mutex> guard(link.lock);
            info = link.info_requests.erase(id) > 0;
        }
        std::function<void(zelk_audio::EngineInfo&)> rewrite;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            rewrite = m_rewrite;
        }
        iokit_wire::CallReply reply;
        if (info && rewrite && result == zelk_audio::kResultSuccess && iokit_wire::decode(reader, reply)
            && reply.structure_output.size() == sizeof(zelk_audio::EngineInfo)) {
            zelk_audio::EngineInfo engine {};
            std::memcpy(&engine, reply.structure_output.data(), sizeof engine);
            rewrite(engine);
            std::memcpy(reply.structure_output.data(), &engine, sizeof engine);
            message = iokit_wire::encode_reply(id, result, reply);
        }
        if (!link.client.send(message))
            break;
    }
    link.client.shutdown();
    link.host.shutdown();
}

void IOKitRelay::hold_if_asked(Link& link, const Request& request)
{
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_held_link && m_hold_when && m_hold_when(request)) {
        m_hold_when = nullptr;
        m_held_link = &link;
        m_changed.notify_all();
    }
    m_changed.wait(guard, [&] { return m_held_link != &link; });
}

void IOKitRelay::hold(std::function<bool(const Request&)> when)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_hold_when = std::move(when);
    m_held_link = nullptr;
    m_was_held = false;
}

bool IOKitRelay::wait_held(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, limit, [this] { return m_held_link != nullptr || m_was_held; });
}

void IOKitRelay::release()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_was_held = m_was_held || m_held_link != nullptr;
        m_held_link = nullptr;
    }
    m_changed.notify_all();
}

void IOKitRelay::rewrite_engine_info(std::function<void(zelk_audio::EngineInfo&)> rewrite)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_rewrite = std::move(rewrite);
}

} // namespace testing_support
