/*
 * Relays a local socket's clients to a host socket, one link per client with one thread passing
 * requests and another passing replies. The request thread records, by request id, the calls and
 * memory maps whose replies may be rewritten; the reply thread removes the record and, on success,
 * rewrites the reply per the current settings before passing it on. A test can set a condition
 * with hold, wait_held until the first matching request stalls before reaching the host, then
 * release it. Settings and hold state share m_lock, and changes reach replies read afterwards.
 */
#include "IOKitRelay.h"

#include "SornDriverInterface.h"

#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>

#include <cstring>
#include <map>
#include <optional>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

namespace {

// What a request asked for, where its reply may be rewritten.
enum class Asked { engine_info, midi_info, ready_word };

// Memory of `bytes` zero bytes, or an invalid descriptor.
ipc::UniqueFd zeroed_memory(uint64_t bytes)
{
    // Sized by ftruncate, so every byte reads as zero; a failed resize gives back an invalid
    // descriptor rather than short memory.
    ipc::UniqueFd memory(::memfd_create("relay-zeroed", MFD_CLOEXEC));
    if (memory.valid() && ::ftruncate(memory.get(), off_t(bytes)) != 0)
        memory.reset();
    return memory;
}

// Rewrites the successful reply `message` (request `id`, read up to its payload by `reader`) to
// what it asked for, as the engine-information rewrite and the unread-streams mode make it.
void rewrite_reply(Asked asked, const std::function<void(zelk_audio::EngineInfo&)>& rewrite, bool streams_unread,
    uint32_t id, ipc::BodyReader& reader, ipc::Message& message)
{
    if (asked == Asked::ready_word) {
        iokit_wire::MapReply map;
        // By now the reader is past the id and result, so decoding starts at the map payload; a
        // reply that does not carry exactly one descriptor is passed on as it came.
        if (!streams_unread || message.fds.size() != 1 || !iokit_wire::decode(reader, map))
            return;
        // Sized to cover the mapped range: for an offset of 4096 and a size of 8 the memory is
        // 4104 bytes, all zero. If it cannot be made, the host's descriptor stays.
        if (ipc::UniqueFd zeroed = zeroed_memory(map.offset + map.size); zeroed.valid()) {
            message.fds.clear();
            message.fds.push_back(std::move(zeroed));
        }
        return;
    }
    iokit_wire::CallReply reply;
    if (!iokit_wire::decode(reader, reply))
        return;
    // A size other than the structure's is left as the host sent it rather than copied partly.
    if (asked == Asked::engine_info && rewrite && reply.structure_output.size() == sizeof(zelk_audio::EngineInfo)) {
        zelk_audio::EngineInfo engine {};
        std::memcpy(&engine, reply.structure_output.data(), sizeof engine);
        rewrite(engine);
        std::memcpy(reply.structure_output.data(), &engine, sizeof engine);
    } else if (asked == Asked::midi_info && streams_unread
        && reply.structure_output.size() == sizeof(krel::sorn::ioctl::DEVICE_MIDI_INFO)) {
        krel::sorn::ioctl::DEVICE_MIDI_INFO info {};
        std::memcpy(&info, reply.structure_output.data(), sizeof info);
        std::memset(info.midi_to_device, 0, sizeof info.midi_to_device);
        std::memset(info.midi_from_device, 0, sizeof info.midi_from_device);
        std::memcpy(reply.structure_output.data(), &info, sizeof info);
    } else {
        return;
    }
    // Re-encoded whole, so the rewritten payload goes out under the same id with a success result.
    message = iokit_wire::encode_reply(id, zelk_audio::kResultSuccess, reply);
}

} // namespace

// One client's connection and the relay's own to the host for it.
struct IOKitRelay::Link {
    ipc::Channel client;
    ipc::Channel host;
    std::mutex lock;
    // Erased when the reply comes, so each entry lives only while its request is unanswered.
    std::map<uint32_t, Asked> asked; // request ids whose reply may be rewritten, not answered yet
    std::thread requests;
    std::thread replies;
};

IOKitRelay::IOKitRelay(const std::string& path, const std::string& host_path)
    : m_path(path)
    , m_host_path(host_path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path leaves the relay with no listener and no acceptor thread.
    if (path.size() >= sizeof address.sun_path)
        return;
    // Copies at most one byte fewer than sun_path holds, so the zeroed address keeps its
    // terminator.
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
        // Clearing the hold here lets any request thread stalled in hold_if_asked return before
        // its link is joined.
        m_held_link = nullptr;
    }
    m_changed.notify_all();
    // Shutting the listener down makes accept4 fail, ending accept_clients so the join below
    // returns.
    if (m_listener >= 0)
        ::shutdown(m_listener, SHUT_RDWR);
    if (m_acceptor.joinable())
        m_acceptor.join();
    // The acceptor is joined first, so no link is added while this loop runs.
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
        // One host connection per client, so replies on it answer only that client's requests.
        ipc::Channel host = ipc::Channel::connect(m_host_path);
        if (!host.valid())
            continue; // the client sees its connection closed, as with no host
        std::lock_guard<std::mutex> guard(m_lock);
        // Once closing, the accepted client is dropped and closed instead of starting threads that
        // the destructor would not join.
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
        // The id is read before the payload; a request whose body does not decode is still passed
        // on, just with nothing recorded.
        if (message.kind == iokit_wire::kCallMethod && reader.get(id)) {
            iokit_wire::CallMethod call;
            if (iokit_wire::decode(reader, call)) {
                request.selector = call.selector;
                // The reply's size tells the two apart where the selectors are the same number.
                std::lock_guard<std::mutex> guard(link.lock);
                if (call.selector == zelk_audio::kSelectorGetEngineInfo)
                    link.asked[id] = Asked::engine_info;
                else if (call.selector == krel::sorn::ioctl::kIoctlGetMIDIInfo)
                    link.asked[id] = Asked::midi_info;
            }
        } else if (message.kind == iokit_wire::kMapMemory && reader.get(id)) {
            iokit_wire::MapMemory map;
            if (iokit_wire::decode(reader, map)) {
                request.memory_type = map.memory_type;
                if (map.memory_type == krel::sorn::kMemoryTypeInterfaceReady) {
                    std::lock_guard<std::mutex> guard(link.lock);
                    link.asked[id] = Asked::ready_word;
                }
            }
        }
        // Runs for every request; with no hold pending it returns at once, otherwise this thread
        // stalls before the host sees the request.
        hold_if_asked(link, request);
        if (!link.host.send(message))
            break;
    }
    // Shutting both channels ends the reply thread's receive too, so the two threads of a link
    // stop together.
    link.host.shutdown();
    link.client.shutdown();
}

void IOKitRelay::pass_replies(Link& link)
{
    for (ipc::Message message; link.host.receive(message);) {
        ipc::BodyReader reader(message.body);
        uint32_t id = 0;
        int32_t result = 0;
        std::optional<Asked> asked;
        // Only replies whose id and result both read are matched against the recorded requests.
        if (message.kind == iokit_wire::kReply && reader.get(id) && reader.get(result)) {
            std::lock_guard<std::mutex> guard(link.lock);
            if (auto found = link.asked.find(id); found != link.asked.end()) {
                asked = found->second;
                link.asked.erase(found);
            }
        }
        std::function<void(zelk_audio::EngineInfo&)> rewrite;
        bool streams_unread = false;
        {
            // Copied under the lock for each reply, so a setting changed mid-run applies from the
            // next reply on.
            std::lock_guard<std::mutex> guard(m_lock);
            rewrite = m_rewrite;
            streams_unread = m_streams_unread;
        }
        if (asked && result == zelk_audio::kResultSuccess)
            rewrite_reply(*asked, rewrite, streams_unread, id, reader, message);
        if (!link.client.send(message))
            break;
    }
    link.client.shutdown();
    link.host.shutdown();
}

void IOKitRelay::hold_if_asked(Link& link, const Request& request)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Only the first request matching the condition is held, and the condition is cleared so it
    // fires once.
    if (!m_held_link && m_hold_when && m_hold_when(request)) {
        m_hold_when = nullptr;
        m_held_link = &link;
        m_changed.notify_all();
    }
    // Waits until release or the destructor clears the hold; links that are not held pass straight
    // through.
    m_changed.wait(guard, [&] { return m_held_link != &link; });
}

void IOKitRelay::hold(std::function<bool(const Request&)> when)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_hold_when = std::move(when);
    m_held_link = nullptr;
    // A new hold forgets whether an earlier one fired.
    m_was_held = false;
}

bool IOKitRelay::wait_held(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Also true when the hold fired and was already released, so a late waiter is not left timing
    // out.
    return m_changed.wait_for(guard, limit, [this] { return m_held_link != nullptr || m_was_held; });
}

void IOKitRelay::release()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Remembers that a hold happened so wait_held still reports it after release.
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

void IOKitRelay::report_streams_unread(bool unread)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_streams_unread = unread;
}

} // namespace testing_support
