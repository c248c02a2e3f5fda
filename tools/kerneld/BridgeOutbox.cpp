#include "BridgeOutbox.h"

#include <IOKit/IOLib.h>
#include <ipc/LogRateLimit.h>

#include <chrono>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace kerneld {

namespace {

// The allocator's own share of every heap block (its header and rounding).
constexpr size_t kHeapBlockOverhead = 16;

// How often a reply with descriptors looks whether the client has read what came before it.
constexpr std::chrono::milliseconds kReadPollInterval{10};

template<typename T>
size_t heap_cost(const std::vector<T>& v)
{
    return v.capacity() ? v.capacity() * sizeof(T) + kHeapBlockOverhead : 0;
}

} // namespace

size_t BridgeOutbox::cost_of(const Entry& entry)
{
    return sizeof(Entry) + heap_cost(entry.message.body) + heap_cost(entry.message.fds) + heap_cost(entry.async.args)
        + heap_cost(entry.matching.services);
}

BridgeOutbox::BridgeOutbox(ipc::Channel& channel) : m_channel(channel)
{
    m_writer = std::thread([this] { write_loop(); });
}

BridgeOutbox::~BridgeOutbox()
{
    stop();
}

void BridgeOutbox::stop()
{
    close();
    if (!m_writer.joinable())
        return;
    // A writer blocked on a client that does not read is woken by ending the socket.
    m_channel.shutdown();
    m_writer.join();
}

void BridgeOutbox::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_closed = true;
    m_entries.clear();
    m_queued_async = 0;
    m_queued_bytes = 0;
    m_queued_descriptors = 0;
    m_ready.notify_all();
}

void BridgeOutbox::push_locked(Entry entry)
{
    if (entry.kind != Entry::Kind::Message)
        ++m_queued_async;
    entry.bytes = cost_of(entry);
    m_queued_bytes += entry.bytes;
    m_queued_descriptors += entry.message.fds.size();
    m_entries.push_back(std::move(entry));
    m_ready.notify_one();
}

void BridgeOutbox::reply(ipc::Message message)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed)
        return;
    Entry entry;
    entry.message = std::move(message);
    if (m_queued_bytes + cost_of(entry) > kMaxQueuedBytes) {
        // Every client can do it again: the log says so a few times and counts the rest.
        static ipc::LogRateLimit s_not_reading;
        if (auto line = s_not_reading.admit("kerneld: a client process does not read its replies; disconnecting it"))
            IOLog("%s\n", line->c_str());
        m_channel.shutdown();
        return;
    }
    push_locked(std::move(entry));
}

void BridgeOutbox::async(const iokit_wire::AsyncResult& result)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed)
        return;
    if (m_queued_async >= kMaxQueuedAsync) {
        // Only the newest entry is compared, so a full queue costs the sender the same short time.
        const Entry* last = m_entries.empty() ? nullptr : &m_entries.back();
        if (last && last->kind == Entry::Kind::Async && last->async.port == result.port
            && last->async.callback == result.callback && last->async.refcon == result.refcon
            && last->async.result == result.result && last->async.args == result.args)
            ++m_coalesced;
        else
            ++m_dropped;
        return;
    }
    Entry entry;
    entry.kind = Entry::Kind::Async;
    entry.async = result;
    push_locked(std::move(entry));
}

void BridgeOutbox::matching(const iokit_wire::MatchingEvent& event)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed)
        return;
    if (!m_entries.empty()) {
        Entry& last = m_entries.back();
        if (last.kind == Entry::Kind::Matching && last.matching.notifier == event.notifier
            && last.matching.port == event.port
            && last.matching.services.size() + event.services.size() <= iokit_wire::kMaxServices) {
            last.matching.services.insert(last.matching.services.end(), event.services.begin(), event.services.end());
            m_queued_bytes -= last.bytes;
            last.bytes = cost_of(last);
            m_queued_bytes += last.bytes;
            return;
        }
    }
    // Matching events are never dropped: a lost termination would leave the client holding a
    // service for good. They come at the pace of devices arriving and leaving.
    Entry entry;
    entry.kind = Entry::Kind::Matching;
    entry.matching = event;
    push_locked(std::move(entry));
}

size_t BridgeOutbox::queued_descriptors()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queued_descriptors;
}

bool BridgeOutbox::wait_until_read()
{
    bool counted = false;
    for (;;) {
        int unread = 0;
        if (::ioctl(m_channel.fd(), SIOCOUTQ, &unread) != 0 || unread <= 0)
            return true;
        if (!counted) {
            ++m_held_for_reader;
            counted = true;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_ready.wait_for(lock, kReadPollInterval, [&] { return m_closed; }))
            return false;
    }
}

void BridgeOutbox::write_loop()
{
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_ready.wait(lock, [&] { return m_closed || !m_entries.empty(); });
            if (m_closed)
                return;
            entry = std::move(m_entries.front());
            m_entries.pop_front();
            if (entry.kind != Entry::Kind::Message)
                --m_queued_async;
            m_queued_bytes -= entry.bytes;
            m_queued_descriptors -= entry.message.fds.size();
        }
        if (!entry.message.fds.empty() && !wait_until_read())
            return;
        // Encoding happens here, off the sender's context.
        bool sent;
        switch (entry.kind) {
        case Entry::Kind::Async:
            sent = m_channel.send(iokit_wire::encode(entry.async));
            break;
        case Entry::Kind::Matching:
            sent = m_channel.send(iokit_wire::encode(entry.matching));
            break;
        default:
            sent = m_channel.send(entry.message);
            break;
        }
        if (!sent) {
            // The process is going; the connection's thread sees it and closes the bridge.
            close();
            return;
        }
    }
}

} // namespace kerneld
