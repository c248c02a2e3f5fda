#include "FireWireDeviceAccess.h"

#include <firewire/Bus.h>

#include <chrono>
#include <condition_variable>
#include <memory>

namespace kerneld {

namespace {

// A bus reset between reading the topology and sending makes the request stale; a transfer that
// does not fail on reset is sent again in the new generation, this many times at most.
constexpr int kResendsAfterReset = 3;
// The bus ends every request within its own limit; this only guards against a bus that broke
// that promise, so a connection thread can never hang.
constexpr auto kCompletionGuard = std::chrono::seconds(5);

struct Completion {
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
    fw::TransactionResult result;
};

// Runs one transaction to the device with `guid` in the current generation and waits for it.
int32_t transact(fw::Bus& bus, uint64_t guid, fw::TransactionRequest request, bool fail_on_reset,
                 fw::TransactionResult& result)
{
    for (int attempt = 0; attempt <= kResendsAfterReset; ++attempt) {
        const fw::Topology topology = bus.topology();
        const fw::NodeEntry* node = topology.find(guid);
        if (!node)
            return fwuser_wire::kNoDevice;
        request.node_id = node->node_id;
        request.generation = topology.generation;
        request.time_limit_ns = fwuser_wire::kTransactionLimitNs;

        auto completion = std::make_shared<Completion>();
        // Sent on this thread when the bus is idle: a device that answers at once then costs no
        // other thread a wake-up.
        bus.submit_here(request, [completion](fw::TransactionResult answer) {
            {
                std::lock_guard<std::mutex> hold(completion->lock);
                completion->result = std::move(answer);
                completion->done = true;
            }
            // Told after the lock is let go, so the waiter does not wake into a held lock and
            // sleep on it once more.
            completion->done_changed.notify_all();
        });
        {
            std::unique_lock<std::mutex> hold(completion->lock);
            if (!completion->done_changed.wait_for(hold, kCompletionGuard, [&] { return completion->done; }))
                return fwuser_wire::kTimeout;
            result = std::move(completion->result);
        }
        switch (result.status) {
        case fw::TransactionStatus::answered:
            return result.rcode == fw::RCode::complete ? fwuser_wire::kSuccess : fwuser_wire::kIOError;
        case fw::TransactionStatus::timed_out:
            return fwuser_wire::kTimeout;
        case fw::TransactionStatus::bus_closed:
            return fwuser_wire::kNoDevice;
        case fw::TransactionStatus::stale_generation:
            if (fail_on_reset)
                return fwuser_wire::kAborted;
            break; // send again in the new generation
        }
    }
    return fwuser_wire::kAborted;
}

fw::Offset48 offset_of(uint16_t address_hi, uint32_t address_lo) { return fw::make_offset(address_hi, address_lo); }

} // namespace

//==== FireWireDeviceAccess

bool FireWireDeviceAccess::is_held(uint64_t guid) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_holders.count(guid) != 0;
}

int32_t FireWireDeviceAccess::open(const FireWireUserSession* session, uint32_t interface, uint64_t guid)
{
    if (!m_bus.topology().find(guid))
        return fwuser_wire::kNoDevice;
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_holders.find(guid);
    if (it != m_holders.end())
        return it->second.session == session && it->second.interface == interface ? fwuser_wire::kSuccess
                                                                                  : fwuser_wire::kExclusiveAccess;
    m_holders[guid] = Holder { session, interface };
    return fwuser_wire::kSuccess;
}

void FireWireDeviceAccess::close(const FireWireUserSession* session, uint32_t interface, uint64_t guid)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_holders.find(guid);
    if (it != m_holders.end() && it->second.session == session && it->second.interface == interface)
        m_holders.erase(it);
}

bool FireWireDeviceAccess::holds(const FireWireUserSession* session, uint32_t interface, uint64_t guid) const
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_holders.find(guid);
    return it != m_holders.end() && it->second.session == session && it->second.interface == interface;
}

int32_t FireWireDeviceAccess::read(uint64_t guid, uint64_t offset, uint32_t length, bool fail_on_reset,
                                   std::vector<uint8_t>& bytes)
{
    fw::TransactionRequest request;
    request.kind = fw::TransactionKind::read_block;
    request.offset = offset;
    request.read_length = length;
    fw::TransactionResult result;
    int32_t status = transact(m_bus, guid, std::move(request), fail_on_reset, result);
    if (status != fwuser_wire::kSuccess)
        return status;
    // A device that answers with another length than asked is answering wrongly.
    if (result.data.size() != length)
        return fwuser_wire::kIOError;
    bytes = std::move(result.data);
    return fwuser_wire::kSuccess;
}

int32_t FireWireDeviceAccess::write(uint64_t guid, uint64_t offset, const std::vector<uint8_t>& bytes,
                                    bool fail_on_reset)
{
    fw::TransactionRequest request;
    request.kind = fw::TransactionKind::write_block;
    request.offset = offset;
    request.data = bytes;
    fw::TransactionResult result;
    return transact(m_bus, guid, std::move(request), fail_on_reset, result);
}

//==== FireWireUserSession

FireWireUserSession::~FireWireUserSession()
{
    for (const auto& [interface, guid] : m_open)
        m_access.close(this, interface, guid);
}

void FireWireUserSession::on_message(ipc::Channel& channel, const ipc::Message& message)
{
    ipc::BodyReader reader(message.body);
    fwuser_wire::Reply reply;
    bool malformed = !reader.get(reply.request_id);
    if (!malformed)
        reply.result = handle(message, reader, malformed, reply.bytes);
    if (malformed) {
        // The user side never sends these: the peer is broken or hostile.
        channel.shutdown();
        return;
    }
    channel.send(fwuser_wire::encode(reply));
}

int32_t FireWireUserSession::handle(const ipc::Message& message, ipc::BodyReader& reader, bool& malformed,
                                    std::vector<uint8_t>& reply_bytes)
{
    switch (message.kind) {
    case fwuser_wire::kOpen: {
        fwuser_wire::Open open;
        if (!(malformed = !fwuser_wire::decode(reader, open))) {
            auto it = m_open.find(open.interface);
            if (it != m_open.end())
                return it->second == open.guid ? fwuser_wire::kSuccess : fwuser_wire::kBadArgument;
            if (m_open.size() >= fwuser_wire::kMaxOpenPerProcess)
                return fwuser_wire::kNoResources;
            int32_t result = m_access.open(this, open.interface, open.guid);
            if (result == fwuser_wire::kSuccess)
                m_open[open.interface] = open.guid;
            return result;
        }
        return fwuser_wire::kBadArgument;
    }
    case fwuser_wire::kClose: {
        fwuser_wire::Close close;
        if (!(malformed = !fwuser_wire::decode(reader, close))) {
            auto it = m_open.find(close.interface);
            if (it == m_open.end())
                return fwuser_wire::kNotOpen;
            m_access.close(this, it->first, it->second);
            m_open.erase(it);
            return fwuser_wire::kSuccess;
        }
        return fwuser_wire::kBadArgument;
    }
    case fwuser_wire::kRead: {
        fwuser_wire::Read read;
        if (!(malformed = !fwuser_wire::decode(reader, read))) {
            if (read.length == 0 || read.length > fwuser_wire::kMaxTransferBytes)
                return fwuser_wire::kBadArgument;
            auto it = m_open.find(read.interface);
            if (it == m_open.end() || !m_access.holds(this, it->first, it->second))
                return fwuser_wire::kNotOpen;
            return m_access.read(it->second, offset_of(read.address_hi, read.address_lo), read.length,
                                 read.fail_on_reset, reply_bytes);
        }
        return fwuser_wire::kBadArgument;
    }
    case fwuser_wire::kWrite: {
        fwuser_wire::Write write;
        if (!(malformed = !fwuser_wire::decode(reader, write))) {
            if (write.bytes.empty())
                return fwuser_wire::kBadArgument;
            auto it = m_open.find(write.interface);
            if (it == m_open.end() || !m_access.holds(this, it->first, it->second))
                return fwuser_wire::kNotOpen;
            return m_access.write(it->second, offset_of(write.address_hi, write.address_lo), write.bytes,
                                  write.fail_on_reset);
        }
        return fwuser_wire::kBadArgument;
    }
    default:
        // A kind of this protocol that is a reply, or one it does not have.
        malformed = true;
        return fwuser_wire::kBadArgument;
    }
}

} // namespace kerneld
