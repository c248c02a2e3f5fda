#include "KernelLink.h"

#include <iokit/IOKitWire.h>
#include <ipc/SocketPath.h>
#include <ipc/SocketTrust.h>
#include <ipc/Wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace iokit {

KernelLink& KernelLink::instance()
{
    // Never destroyed: its reader thread may still run while the process exits.
    static KernelLink* link = [] {
        auto* made = new KernelLink();
        // A stop request shortens the waits for replies: they look again at their limit.
        ipc::StopRequest::on_request([made] {
            std::lock_guard<std::mutex> guard(made->m_lock);
            made->m_replied.notify_all();
            made->m_changed.notify_all();
        });
        return made;
    }();
    return *link;
}

void KernelLink::set_async_sink(AsyncSink sink)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_sink = std::move(sink);
}

KernelLink::Link KernelLink::connect_locked(std::unique_lock<std::mutex>&)
{
    if (m_channel)
        return { m_channel, m_generation };
    m_socket_path = ipc::kernel_socket_path();
    ipc::TrustedConnection connection = ipc::connect_trusted(m_socket_path, ipc::kernel_socket_naming());
    if (connection.distrusted())
        ipc::report_distrust(connection.distrust);
    if (!connection.connected())
        return {};
    ipc::Channel channel(std::move(connection.fd));
    // A host that stops inside a message holds the reader no longer than it would a request.
    channel.set_frame_time_limit(int(ipc::kReplyLimitMs));
    m_channel = std::make_shared<ipc::Channel>(std::move(channel));
    ++m_generation;
    // The reader keeps its own reference to the channel and ends when it drops; nothing waits
    // for it (it may be the thread that sees the host go).
    std::thread(&KernelLink::read_loop, this, m_channel, m_generation).detach();
    m_changed.notify_all();
    return { m_channel, m_generation };
}

IOReturn KernelLink::request(const std::function<ipc::Message(uint32_t)>& build, Reply& reply, uint64_t* generation,
                             uint64_t required, Silence silence)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // A connection whose host has gone may not have been noticed by its reader yet; the failed
    // send tells, and a request not tied to that connection tries a fresh one once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The command's deadline has passed: its host is not asked again.
        if (ipc::StopRequest::now_ns() >= m_command_deadline_ns)
            return kIOReturnTimeout;
        Link link = (required != 0 && (!m_channel || m_generation != required)) ? Link() : connect_locked(lock);
        if (generation)
            *generation = link.generation;
        if (!link.channel)
            return kIOReturnNoDevice;
        // A host that left a request unanswered is not waited for again until it is heard from,
        // but by a check of the host, which asks each time it is asked.
        if (link.generation == m_silent_generation && silence == Silence::Reported)
            return kIOReturnTimeout;
        uint32_t id = m_next_request++;
        if (m_next_request == 0)
            m_next_request = 1;
        Pending pending;
        m_pending[id] = &pending;
        const uint64_t command_deadline_ns = m_command_deadline_ns;
        lock.unlock();

        // One deadline for the whole reply, from the send on: the reader takes the reply in, and
        // a host that sends it slowly or in part holds this wait no longer.
        const uint64_t deadline_ns = std::min(ipc::reply_deadline_ns(), command_deadline_ns);
        bool sent = link.channel->send(build(id));

        lock.lock();
        if (!sent) {
            m_pending.erase(id);
            link_down_locked(link.generation);
            if (required != 0)
                return kIOReturnNoDevice;
            continue;
        }
        const ipc::WaitEnd end = ipc::wait_until(lock, m_replied, deadline_ns, [&] { return pending.done; });
        if (end != ipc::WaitEnd::ready) {
            // The reply, should it still come, is dropped as one nobody waits for.
            m_pending.erase(id);
            if (end == ipc::WaitEnd::stopped) {
                m_unanswered = std::string("stopped by ") + ipc::StopRequest::signal_name(ipc::StopRequest::signal())
                    + " while waiting for the kernel host at " + m_socket_path;
                return kIOReturnAborted;
            }
            const bool said_for_command = !m_unanswered.empty() && m_command_deadline_ns != UINT64_MAX;
            m_unanswered = unanswered_text_locked();
            m_silent_generation = link.generation;
            if (silence == Silence::Reported && !said_for_command)
                report_unanswered_locked(link.generation);
            // A reply cut off partway leaves the stream in the middle of a frame.
            if (link.channel->inside_frame())
                link_down_locked(link.generation, kIOReturnTimeout);
            return kIOReturnTimeout;
        }
        reply = std::move(pending.reply);
        return kIOReturnSuccess;
    }
    return kIOReturnNoDevice;
}

void KernelLink::post(uint64_t generation, const std::function<ipc::Message(uint32_t)>& build)
{
    std::shared_ptr<ipc::Channel> channel;
    uint32_t id;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_channel || m_generation != generation)
            return;
        channel = m_channel;
        id = m_next_request++;
        if (m_next_request == 0)
            m_next_request = 1;
    }
    channel->send(build(id));
}

// Called with m_lock held: says once per connection that its host did not answer, naming the
// socket (the caller only learns that a call timed out).
void KernelLink::report_unanswered_locked(uint64_t generation)
{
    if (m_reported_unanswered == generation)
        return;
    m_reported_unanswered = generation;
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, unanswered_text_locked().c_str());
}

std::string KernelLink::unanswered_text_locked() const
{
    return "the kernel host at " + m_socket_path + " did not answer within " + std::to_string(ipc::kReplyLimitMs / 1000)
        + " s";
}

void KernelLink::set_command_deadline(uint64_t deadline_ns)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_command_deadline_ns = deadline_ns;
}

std::string KernelLink::unanswered()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_unanswered;
}

uint64_t KernelLink::generation()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_channel ? m_generation : 0;
}

uint64_t KernelLink::connect()
{
    std::unique_lock<std::mutex> lock(m_lock);
    return connect_locked(lock).generation;
}

void KernelLink::wait_down(uint64_t generation, uint64_t woken)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return !m_channel || m_generation != generation || m_wakes != woken; });
}

bool KernelLink::wait_down_until(uint64_t generation, uint64_t deadline_ns)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const auto down = [&] { return !m_channel || m_generation != generation; };
    ipc::wait_until(lock, m_changed, deadline_ns,
                    [&] { return down() || ipc::StopRequest::requested() || m_waits_down_ended; });
    return down() && !m_waits_down_ended;
}

void KernelLink::end_waits_down()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_waits_down_ended = true;
    m_changed.notify_all();
}

void KernelLink::wait_up(std::chrono::milliseconds limit, uint64_t woken)
{
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, limit, [&] { return m_channel != nullptr || m_wakes != woken; });
}

void KernelLink::wake()
{
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_wakes;
    m_changed.notify_all();
}

uint64_t KernelLink::wakes()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_wakes;
}

void KernelLink::disconnect()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_channel)
        m_channel->shutdown();
    link_down_locked(m_generation);
}

// Called with m_lock held: forgets the connection of `generation` and fails every request
// still waiting on it.
void KernelLink::link_down_locked(uint64_t generation, IOReturn why)
{
    if (!m_channel || m_generation != generation)
        return;
    m_channel->shutdown();
    m_channel.reset();
    for (auto& [id, pending] : m_pending) {
        pending->reply = Reply();
        pending->reply.result = why;
        pending->done = true;
    }
    m_pending.clear();
    m_replied.notify_all();
    m_changed.notify_all();
}

void KernelLink::read_loop(std::shared_ptr<ipc::Channel> channel, uint64_t generation)
{
    ipc::Message message;
    bool garbled = false;
    while (channel->receive(message)) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_silent_generation == generation)
            m_silent_generation = 0; // heard from again
        if (message.kind == iokit_wire::kReply) {
            ipc::BodyReader reader(message.body);
            uint32_t id = 0;
            int32_t result = 0;
            if (!reader.get(id) || !reader.get(result)) {
                garbled = true;
                break; // a host that sends garbage is not one to keep talking to
            }
            auto it = m_pending.find(id);
            if (it == m_pending.end())
                continue; // the reply to a post()
            Pending* pending = it->second;
            m_pending.erase(it);
            pending->reply.result = result;
            pending->reply.payload.assign(reader.cursor(), reader.cursor() + reader.remaining());
            pending->reply.fds = std::move(message.fds);
            pending->done = true;
            m_replied.notify_all();
            continue;
        }
        AsyncSink sink = m_sink;
        lock.unlock();
        if (sink)
            sink(message, generation);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    link_down_locked(generation, garbled ? kIOReturnIPCError : kIOReturnNoDevice);
}

} // namespace iokit
