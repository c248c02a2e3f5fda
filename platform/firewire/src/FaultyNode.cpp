/*
 * Wraps another node device, passing info, attach, detach and reset straight to it, and injects
 * faults into its reads, writes and 64-bit compare-swaps according to a set of knobs. Each request
 * calls take_fault, which consumes at most one fault under the mutex. A delayed fault runs the
 * inner operation at once but has the port answer later through a deferred response. set_knobs can
 * replace the knobs between requests, and the knobs' counters run down as faults are consumed.
 */
#include "firewire/FaultyNode.h"

#include <cassert>
#include <vector>

namespace fw {

FaultyNode::FaultyNode(std::shared_ptr<NodeDevice> inner, FaultKnobs knobs)
    : m_inner(std::move(inner))
    , m_knobs(knobs)
{
    assert(m_inner);
    check(knobs);
}

// When fail_count is non-zero, fail_rcode must be an actual error code and not complete or
// no_response. A delay needs a positive delay_ns, and the offset range must be ordered. The void
// cast keeps builds without asserts from warning about an unused parameter.
void FaultyNode::check(const FaultKnobs& knobs)
{
    assert(knobs.fail_count == 0 || (knobs.fail_rcode != RCode::complete && knobs.fail_rcode != RCode::no_response));
    assert(knobs.delay_count == 0 || knobs.delay_ns > 0);
    assert(knobs.offset_first <= knobs.offset_last);
    (void)knobs;
}

void FaultyNode::set_knobs(const FaultKnobs& knobs)
{
    check(knobs);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_knobs = knobs;
}

FaultKnobs FaultyNode::knobs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_knobs;
}

NodeInfo FaultyNode::info() const
{
    return m_inner->info();
}

void FaultyNode::attached(BusPort& port)
{
    m_port = &port;
    m_inner->attached(port);
}

void FaultyNode::detached()
{
    m_inner->detached();
    m_port = nullptr;
}

void FaultyNode::bus_reset(uint32_t generation)
{
    m_inner->bus_reset(generation);
}

FaultyNode::Fault FaultyNode::take_fault(Offset48 offset, RCode& fail_rcode, uint64_t& delay_ns)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An offset range of 0 to 0 means every offset. With a range of 0x1000 to 0x1FFF, a request at
    // 0x2000 gets no fault and consumes no counter.
    bool everywhere = m_knobs.offset_first == 0 && m_knobs.offset_last == 0;
    if (!everywhere && (offset < m_knobs.offset_first || offset > m_knobs.offset_last))
        return Fault::none;
    // Counters are checked in a fixed priority: fail, then lost request, then lost response, then
    // delay. With fail_count 1 and delay_count 2, the first request fails and the next two are
    // delayed.
    if (m_knobs.fail_count > 0) {
        --m_knobs.fail_count;
        fail_rcode = m_knobs.fail_rcode;
        return Fault::fail;
    }
    if (m_knobs.lost_request_count > 0) {
        --m_knobs.lost_request_count;
        return Fault::lose_request;
    }
    if (m_knobs.lost_response_count > 0) {
        --m_knobs.lost_response_count;
        return Fault::lose_response;
    }
    if (m_knobs.delay_count > 0) {
        --m_knobs.delay_count;
        delay_ns = m_knobs.delay_ns;
        return Fault::delay;
    }
    return Fault::none;
}

RCode FaultyNode::answer_late(RCode rcode, uint64_t delay_ns, const uint8_t* data, size_t len, uint64_t old_value)
{
    assert(m_port);
    // A label of 0 means the port gave no deferred slot, so the inner result is returned at once
    // with no delay.
    uint32_t label = m_port->defer_response();
    if (label == 0)
        return rcode;
    BusPort* port = m_port;
    // The bytes are copied into the scheduled action, so the late answer does not read through the
    // caller's pointer after this call returns.
    std::vector<uint8_t> bytes;
    if (data)
        bytes.assign(data, data + len);
    port->schedule(port->now_ns() + delay_ns, [port, label, rcode, bytes = std::move(bytes), old_value] {
        port->respond_late(label, rcode, bytes.data(), bytes.size(), old_value);
    });
    // no_response ends the request without an immediate answer; respond_late supplies the real one
    // after delay_ns.
    return RCode::no_response;
}

RCode FaultyNode::read_block(uint16_t from_node_id, Offset48 offset, uint8_t* data, size_t len)
{
    RCode fail_rcode = RCode::complete;
    uint64_t delay_ns = 0;
    switch (take_fault(offset, fail_rcode, delay_ns)) {
    case Fault::none:
        return m_inner->read_block(from_node_id, offset, data, len);
    case Fault::fail:
        return fail_rcode;
    case Fault::lose_request:
        return RCode::no_response;
    // The inner node still performs the read, so only the answer is lost.
    case Fault::lose_response:
        m_inner->read_block(from_node_id, offset, data, len);
        return RCode::no_response;
    case Fault::delay: {
        RCode rcode = m_inner->read_block(from_node_id, offset, data, len);
        return answer_late(rcode, delay_ns, data, len, 0);
    }
    }
    return RCode::no_response;
}

RCode FaultyNode::write_block(uint16_t from_node_id, Offset48 offset, const uint8_t* data, size_t len)
{
    RCode fail_rcode = RCode::complete;
    uint64_t delay_ns = 0;
    switch (take_fault(offset, fail_rcode, delay_ns)) {
    case Fault::none:
        return m_inner->write_block(from_node_id, offset, data, len);
    case Fault::fail:
        return fail_rcode;
    case Fault::lose_request:
        return RCode::no_response;
    // A lost response on a write still changes the inner node's memory.
    case Fault::lose_response:
        m_inner->write_block(from_node_id, offset, data, len);
        return RCode::no_response;
    case Fault::delay: {
        RCode rcode = m_inner->write_block(from_node_id, offset, data, len);
        // A write's late answer carries no data.
        return answer_late(rcode, delay_ns, nullptr, 0, 0);
    }
    }
    return RCode::no_response;
}

RCode FaultyNode::compare_swap64(uint16_t from_node_id, Offset48 offset, uint64_t compare_value, uint64_t new_value,
                                 uint64_t& old_value)
{
    RCode fail_rcode = RCode::complete;
    uint64_t delay_ns = 0;
    switch (take_fault(offset, fail_rcode, delay_ns)) {
    case Fault::none:
        return m_inner->compare_swap64(from_node_id, offset, compare_value, new_value, old_value);
    case Fault::fail:
        return fail_rcode;
    case Fault::lose_request:
        return RCode::no_response;
    case Fault::lose_response:
        m_inner->compare_swap64(from_node_id, offset, compare_value, new_value, old_value);
        return RCode::no_response;
    case Fault::delay: {
        RCode rcode = m_inner->compare_swap64(from_node_id, offset, compare_value, new_value, old_value);
        // The late answer carries the old value that the inner compare-swap returned.
        return answer_late(rcode, delay_ns, nullptr, 0, old_value);
    }
    }
    return RCode::no_response;
}

} // namespace fw
