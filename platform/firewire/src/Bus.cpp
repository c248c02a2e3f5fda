/*
 * Runs the simulated bus on its loop thread (m_loop): plug, unplug, resets, transactions and
 * device calls all happen there, reached from other threads through run_sync, post and run_here.
 * Each plugged device gets an Attachment holding its owner tag, port and node id; reset_on_bus
 * renumbers the attachments in list order, publishes a Topology snapshot under a mutex, then tells
 * the devices and the observer. A transaction either finishes inside execute or parks in m_pending
 * under its label until answer_late or time_out removes it. Writes from devices to the host are
 * routed through a map of address spaces keyed by start offset.
 */
#include "firewire/Bus.h"

#include "firewire/NodeId.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace fw {

// What the bus hands a device. Lives as long as the device is attached; every call but schedule
// and the read-only ones is expected on the bus thread, where the device runs.
class Bus::DevicePort final : public BusPort {
public:
    // The owner tag marks every action the port schedules or posts, so m_loop.drop(owner) removes
    // them at detach; it also names this device when it defers or answers late.
    DevicePort(Bus& bus, BusLoop::Owner owner)
        : m_bus(bus)
        , m_owner(owner)
    {
    }

    uint64_t now_ns() const override { return m_bus.now_ns(); }

    void schedule(uint64_t at_ns, std::function<void()> action) override
    {
        m_bus.m_loop.schedule(at_ns, std::move(action), m_owner);
    }

    void write_block(uint16_t dest_node_id, Offset48 offset, const uint8_t* data, size_t len) override
    {
        // Delivered as a later bus action, not inside the device's current call: a packet leaves
        // the device and arrives after it, so no handler ever runs nested in a device call.
        std::vector<uint8_t> bytes(data, data + len);
        Bus& bus = m_bus;
        BusLoop::Owner owner = m_owner;
        // The bytes are copied because the caller's buffer need not outlive the call; deliver
        // checks again that the sender is still attached.
        m_bus.m_loop.post([&bus, owner, dest_node_id, offset, bytes = std::move(bytes)] {
            bus.deliver(owner, dest_node_id, offset, bytes);
        },
                          m_owner);
    }

    uint16_t node_id() const override;

    void request_bus_reset() override
    {
        Bus& bus = m_bus;
        // Posted rather than run at once, so the reset follows the device's current call instead
        // of happening inside it.
        m_bus.m_loop.post([&bus] { bus.reset_on_bus(); }, m_owner);
    }

    // Returns 0 unless execute is at this moment calling into this same device on the loop thread.
    uint32_t defer_response() override { return m_bus.defer_current(m_owner); }

    void respond_late(uint32_t label, RCode rcode, const uint8_t* data, size_t len, uint64_t old_value) override
    {
        // answer_late reads and erases m_pending, which only the loop thread touches.
        assert(m_bus.m_loop.on_loop_thread());
        m_bus.answer_late(m_owner, label, rcode, data, len, old_value);
    }

    void isoch_activity_changed() override { m_bus.m_isoch.activity_changed(); }

private:
    Bus& m_bus;
    const BusLoop::Owner m_owner;
};

// One per plugged device: owner stays fixed for the attachment's life, while node_id is rewritten
// at every reset.
struct Bus::Attachment {
    std::shared_ptr<NodeDevice> device;
    NodeInfo info;
    BusLoop::Owner owner = 0;
    std::unique_ptr<DevicePort> port;
    uint16_t node_id = 0;
};

uint16_t Bus::DevicePort::node_id() const
{
    assert(m_bus.m_loop.on_loop_thread());
    // A port whose device has been removed from m_attachments answers 0.
    Attachment* self = m_bus.find_by_owner(m_owner);
    return self ? self->node_id : 0;
}

// A transaction waiting for a late answer or for its time limit. read_length is kept so that a
// late read answer can be padded or cut to the size asked for.
struct Bus::Pending {
    BusLoop::Owner responder = 0;   // who may answer late; 0 = nobody (no response)
    TransactionKind kind = TransactionKind::read_block;
    size_t read_length = 0;
    TransactionCompletion completion;
};

struct Bus::AddressSpace {
    uint32_t length = 0;
    AddressSpaceWriter writer;
};

Bus::Bus(uint64_t local_guid, CycleMode cycle_mode, kern::ManualClock* stepped_clock)
    : m_local_guid(local_guid)
    , m_isoch(cycle_mode, stepped_clock)
{
    // The bus comes up in generation 1 holding only the host, physical id 0.
    m_local_node_id_on_bus = make_node_id(0);
    // The snapshot mirrors the loop-side fields, so topology() and generation() have an answer
    // before any reset.
    m_snapshot.generation = m_generation_on_bus;
    m_snapshot.local_guid = m_local_guid;
    m_snapshot.local_node_id = m_local_node_id_on_bus;
}

Bus::~Bus()
{
    close();
}

void Bus::close()
{
    // exchange lets only the first call go on, whether it comes from a caller or from the
    // destructor.
    if (m_closed.exchange(true))
        return;
    // No cycle runs (and no isochronous hook is called) from here on.
    m_isoch.close();
    // Run on the loop thread, so the detaching and the completions are ordered after every action
    // already queued.
    m_loop.run_sync([this] {
        m_observer = nullptr;
        for (auto& attachment : m_attachments) {
            attachment->device->detached();
            m_loop.drop(attachment->owner);
        }
        m_attachments.clear();
        // Swapped out before the completions run, so a completion that reaches back into the bus
        // finds an empty map rather than one being iterated.
        std::map<uint32_t, Pending> pending;
        pending.swap(m_pending);
        for (auto& [label, waiting] : pending) {
            TransactionResult result;
            result.status = TransactionStatus::bus_closed;
            waiting.completion(std::move(result));
        }
    });
    m_loop.stop();
}

void Bus::set_observer(BusObserver* observer)
{
    m_loop.run_sync([this, observer] { m_observer = observer; });
}

bool Bus::plug(std::shared_ptr<NodeDevice> device)
{
    assert(device);
    bool plugged = false;
    m_loop.run_sync([&] {
        NodeInfo info = device->info();
        // The host takes one of the 63 physical ids: with 61 devices attached, 61 + 1 < 63 admits
        // a 62nd; with 62, 63 >= 63 refuses. A device may not use the host's GUID either.
        if (m_attachments.size() + 1 >= kMaxNodes || info.guid == m_local_guid)
            return;
        for (const auto& attachment : m_attachments)
            if (attachment->info.guid == info.guid)
                return;
        auto attachment = std::make_unique<Attachment>();
        attachment->device = std::move(device);
        attachment->info = info;
        attachment->owner = m_next_owner++;
        attachment->port = std::make_unique<DevicePort>(*this, attachment->owner);
        m_attachments.push_back(std::move(attachment));
        // attached() comes before add_device, so no isochronous hook runs before it; the reset
        // then gives the new device a node id.
        m_attachments.back()->device->attached(*m_attachments.back()->port);
        m_isoch.add_device(m_attachments.back()->device.get());
        reset_on_bus();
        plugged = true;
    });
    return plugged;
}

std::shared_ptr<NodeDevice> Bus::unplug(uint64_t guid)
{
    std::shared_ptr<NodeDevice> removed;
    m_loop.run_sync([&] {
        auto it = std::find_if(m_attachments.begin(), m_attachments.end(),
                               [guid](const auto& attachment) { return attachment->info.guid == guid; });
        if (it == m_attachments.end())
            return;
        std::unique_ptr<Attachment> attachment = std::move(*it);
        // Taken off the list first, so find_by_node_id, find_by_owner and deliver no longer reach
        // it while it detaches.
        m_attachments.erase(it);
        // Out of the cycles first: once this returns no isochronous hook of the device runs.
        m_isoch.remove_device(attachment->device.get());
        attachment->device->detached();
        m_loop.drop(attachment->owner);
        // Requests waiting for this device's late answer now wait for their time limit, as they
        // would on a real bus: nobody is left to answer them.
        for (auto& [label, waiting] : m_pending)
            if (waiting.responder == attachment->owner)
                waiting.responder = 0;
        removed = std::move(attachment->device);
        reset_on_bus();
    });
    return removed;
}

void Bus::bus_reset()
{
    m_loop.run_sync([this] { reset_on_bus(); });
}

Topology Bus::topology() const
{
    std::lock_guard<std::mutex> lock(m_snapshot_mutex);
    return m_snapshot;
}

uint32_t Bus::generation() const
{
    std::lock_guard<std::mutex> lock(m_snapshot_mutex);
    return m_snapshot.generation;
}

void Bus::reset_on_bus()
{
    // Example: devices A and B, plugged in that order, get physical ids 0 and 1 (0xFFC0, 0xFFC1),
    // and the host takes the next one, 2 (0xFFC2).
    ++m_generation_on_bus;
    Topology topology;
    topology.generation = m_generation_on_bus;
    topology.local_guid = m_local_guid;
    unsigned physical_id = 0;
    for (auto& attachment : m_attachments) {
        attachment->node_id = make_node_id(physical_id++);
        topology.remote_nodes.push_back(NodeEntry{attachment->node_id, attachment->info});
    }
    m_local_node_id_on_bus = make_node_id(physical_id);
    topology.local_node_id = m_local_node_id_on_bus;
    {
        // The snapshot changes before devices and the observer hear of the reset, so a thread they
        // notify already reads the new topology.
        std::lock_guard<std::mutex> lock(m_snapshot_mutex);
        m_snapshot = topology;
    }
    for (auto& attachment : m_attachments)
        attachment->device->bus_reset(m_generation_on_bus);
    if (m_observer)
        m_observer->bus_reset_completed(topology);
}

void Bus::submit(TransactionRequest request, TransactionCompletion completion)
{
    assert(completion);
    assert(request.time_limit_ns > 0);
    // Shared, so that the completion is still here to be told when the loop refuses the action.
    auto shared = std::make_shared<TransactionCompletion>(std::move(completion));
    bool posted = m_loop.post([this, request = std::move(request), shared]() mutable {
        execute(request, *shared);
    });
    // post refuses once the loop has stopped; the completion then runs here, on the caller's
    // thread.
    if (!posted) {
        TransactionResult result;
        result.status = TransactionStatus::bus_closed;
        (*shared)(std::move(result));
    }
}

void Bus::submit_here(TransactionRequest request, TransactionCompletion completion)
{
    assert(completion);
    assert(request.time_limit_ns > 0);
    assert(!m_loop.on_loop_thread());
    // When run_here does not run the request, it is queued through submit instead.
    if (!m_loop.run_here([&] { execute(request, completion); }))
        submit(std::move(request), std::move(completion));
}

void Bus::execute(TransactionRequest& request, TransactionCompletion& completion)
{
    TransactionResult result;
    // Compared with the loop's own generation, not the snapshot, so a reset queued ahead of this
    // request makes it stale.
    if (request.generation != m_generation_on_bus) {
        result.status = TransactionStatus::stale_generation;
        completion(std::move(result));
        return;
    }
    // Labels skip 0 when they wrap, since 0 means "cannot defer" to a device and "no current
    // request" to defer_current.
    uint32_t label = m_next_label++;
    if (m_next_label == 0)
        m_next_label = 1;

    Attachment* target = find_by_node_id(request.node_id);
    if (!target) {
        // Nobody acknowledges the request: the requester's time limit ends it.
        wait_for_answer(label, 0, request, std::move(completion));
        return;
    }

    // These fields let defer_current recognise a call from the target during this one device call;
    // they are cleared right after, so a later deferral is refused.
    m_current_responder = target->owner;
    m_current_label = label;
    m_current_deferred = false;
    uint16_t from = m_local_node_id_on_bus;
    RCode rcode = RCode::no_response;
    switch (request.kind) {
    case TransactionKind::read_block:
        result.data.resize(request.read_length);
        rcode = target->device->read_block(from, request.offset, result.data.data(), result.data.size());
        break;
    case TransactionKind::write_block:
        rcode = target->device->write_block(from, request.offset, request.data.data(), request.data.size());
        break;
    case TransactionKind::compare_swap64:
        rcode = target->device->compare_swap64(from, request.offset, request.compare_value, request.new_value,
                                               result.old_value);
        break;
    }
    bool deferred = m_current_deferred;
    m_current_responder = 0;
    m_current_label = 0;
    m_current_deferred = false;

    // A deferred request waits with the target as responder, so its late answer is accepted; a
    // plain no_response waits with responder 0, and only the time limit ends it.
    if (deferred || rcode == RCode::no_response) {
        wait_for_answer(label, deferred ? target->owner : 0, request, std::move(completion));
        return;
    }
    // A write, a compare-and-swap, or a read that did not complete carries no data back.
    if (request.kind != TransactionKind::read_block || rcode != RCode::complete)
        result.data.clear();
    result.status = TransactionStatus::answered;
    result.rcode = rcode;
    completion(std::move(result));
}

uint32_t Bus::defer_current(BusLoop::Owner owner)
{
    if (!m_loop.on_loop_thread() || owner != m_current_responder || m_current_label == 0)
        return 0;
    m_current_deferred = true;
    return m_current_label;
}

void Bus::wait_for_answer(uint32_t label, BusLoop::Owner responder, const TransactionRequest& request,
                          TransactionCompletion completion)
{
    Pending pending;
    pending.responder = responder;
    pending.kind = request.kind;
    pending.read_length = request.read_length;
    pending.completion = std::move(completion);
    m_pending.emplace(label, std::move(pending));
    // If the answer has already erased the entry, time_out finds no label and does nothing.
    m_loop.schedule(now_ns() + request.time_limit_ns, [this, label] { time_out(label); });
}

void Bus::answer_late(BusLoop::Owner responder, uint32_t label, RCode rcode, const uint8_t* data, size_t len,
                      uint64_t old_value)
{
    auto it = m_pending.find(label);
    // Responder 0 marks a request that nobody may answer, including one whose device has since
    // been unplugged.
    if (it == m_pending.end() || it->second.responder != responder || responder == 0)
        return;   // timed out already, or not this device's request: a stale label
    if (rcode == RCode::no_response)
        return;   // still no answer; the time limit will end it
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    TransactionResult result;
    result.status = TransactionStatus::answered;
    result.rcode = rcode;
    result.old_value = old_value;
    if (pending.kind == TransactionKind::read_block && rcode == RCode::complete) {
        // Zero-filled to the requested length, so a short answer leaves the tail at zero and a
        // long one is cut: read_length 8 with len 4 leaves bytes 4-7 at zero.
        result.data.assign(pending.read_length, 0);
        if (data)
            std::memcpy(result.data.data(), data, std::min(len, pending.read_length));
    }
    pending.completion(std::move(result));
}

void Bus::time_out(uint32_t label)
{
    auto it = m_pending.find(label);
    if (it == m_pending.end())
        return;
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    TransactionResult result;
    result.status = TransactionStatus::timed_out;
    pending.completion(std::move(result));
}

Offset48 Bus::allocate_address(uint32_t length)
{
    assert(length > 0);
    std::lock_guard<std::mutex> lock(m_address_mutex);
    Offset48 start = m_next_space;
    // Round up to whole quadlet pairs and leave a gap, so that a write running past the end of
    // one space never lands in the next one.
    m_next_space += ((Offset48(length) + 7) & ~Offset48(7)) + 8;
    return start;
}

void Bus::add_address_space(Offset48 start, uint32_t length, AddressSpaceWriter writer)
{
    assert(writer);
    assert(start >= kAddressSpaceBase);
    m_loop.run_sync([&] {
        // A second space at the same start trips the assert; without asserts the first writer
        // stays and the new one is dropped.
        bool added = m_address_spaces.emplace(start, AddressSpace{length, std::move(writer)}).second;
        assert(added);
        (void)added;
    });
}

Offset48 Bus::add_address_space(uint32_t length, AddressSpaceWriter writer)
{
    Offset48 start = allocate_address(length);
    add_address_space(start, length, std::move(writer));
    return start;
}

void Bus::remove_address_space(Offset48 start)
{
    m_loop.run_sync([&] { m_address_spaces.erase(start); });
}

void Bus::deliver(BusLoop::Owner sender, uint16_t dest_node_id, Offset48 offset, const std::vector<uint8_t>& data)
{
    // An action from a sender that is no longer attached delivers nothing.
    Attachment* from = find_by_owner(sender);
    if (!from)
        return;
    if (dest_node_id == m_local_node_id_on_bus) {
        write_host_space(from->node_id, offset, data.data(), data.size());
        return;
    }
    // A device that writes to its own node id reaches nobody.
    if (Attachment* to = find_by_node_id(dest_node_id); to && to != from)
        to->device->write_block(from->node_id, offset, data.data(), data.size());
    // Devices fire and forget: the response code goes nowhere.
}

RCode Bus::write_host_space(uint16_t from_node_id, Offset48 offset, const uint8_t* data, size_t len)
{
    // upper_bound followed by a step back finds the space with the greatest start not above
    // offset. Example: a space at S of length 8 refuses a 4-byte write at S+6, because it ends at
    // S+10, past S+8.
    auto it = m_address_spaces.upper_bound(offset);
    if (it == m_address_spaces.begin())
        return RCode::address_error;
    --it;
    Offset48 start = it->first;
    if (offset + len > start + it->second.length)
        return RCode::address_error;
    // A copy: the writer may remove its own space while it runs.
    AddressSpaceWriter writer = it->second.writer;
    return writer(from_node_id, offset, data, len);
}

// A linear search is enough, since at most 62 devices are ever attached.
Bus::Attachment* Bus::find_by_node_id(uint16_t node_id)
{
    for (auto& attachment : m_attachments)
        if (attachment->node_id == node_id)
            return attachment.get();
    return nullptr;
}

Bus::Attachment* Bus::find_by_owner(BusLoop::Owner owner)
{
    for (auto& attachment : m_attachments)
        if (attachment->owner == owner)
            return attachment.get();
    return nullptr;
}

} // namespace fw
