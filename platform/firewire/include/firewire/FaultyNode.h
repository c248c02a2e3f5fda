#pragma once
// A fault-injecting decorator around a NodeDevice: it passes everything through to the wrapped
// device except the requests its knobs pick, which it fails, loses or answers late. The bus does
// not know it is there.

#include "firewire/NodeDevice.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace fw {

// One plain set of knobs, all off by default. The counts are consumed one per request that falls
// in the offset range, in this order of precedence: fail, lose request, lose response, delay.
struct FaultKnobs {
    // The next `fail_count` requests are answered with `fail_rcode`; the device never sees them.
    uint32_t fail_count = 0;
    RCode fail_rcode = RCode::complete;   // must be an error code when fail_count > 0
    // The next `lost_request_count` requests vanish before the device: no answer, no effect.
    uint32_t lost_request_count = 0;
    // The device handles the next `lost_response_count` requests (a write takes effect) but the
    // answer is lost, so the requester's time limit ends them.
    uint32_t lost_response_count = 0;
    // The device handles the next `delay_count` requests at once and its answer arrives
    // `delay_ns` later.
    uint32_t delay_count = 0;
    uint64_t delay_ns = 0;
    // Only requests starting inside [offset_first, offset_last] count; both 0 means every one.
    Offset48 offset_first = 0;
    Offset48 offset_last = 0;
};

class FaultyNode final : public NodeDevice {
public:
    explicit FaultyNode(std::shared_ptr<NodeDevice> inner, FaultKnobs knobs = {});

    // Any thread.
    void set_knobs(const FaultKnobs& knobs);
    FaultKnobs knobs() const;   // with the counts that remain
    NodeDevice& inner() { return *m_inner; }

    NodeInfo info() const override;
    void attached(BusPort& port) override;
    void detached() override;
    void bus_reset(uint32_t generation) override;
    RCode read_block(uint16_t from_node_id, Offset48 offset, uint8_t* data, size_t len) override;
    RCode write_block(uint16_t from_node_id, Offset48 offset, const uint8_t* data, size_t len) override;
    RCode compare_swap64(uint16_t from_node_id, Offset48 offset, uint64_t compare_value, uint64_t new_value,
                         uint64_t& old_value) override;
    // Isochronous traffic passes through untouched.
    bool isoch_active() const override { return m_inner->isoch_active(); }
    uint64_t isoch_listen_mask() const override { return m_inner->isoch_listen_mask(); }
    void isoch_receive(const CycleInfo& cycle, const IsochPacket& packet) override
    {
        m_inner->isoch_receive(cycle, packet);
    }
    void isoch_cycle(const CycleInfo& cycle, IsochSender& sender) override { m_inner->isoch_cycle(cycle, sender); }

private:
    enum class Fault { none, fail, lose_request, lose_response, delay };

    static void check(const FaultKnobs& knobs);
    // Picks (and counts down) the fault for a request at `offset`.
    Fault take_fault(Offset48 offset, RCode& fail_rcode, uint64_t& delay_ns);
    // Sends `rcode` (with the read bytes or old value) `delay_ns` late; falls back to answering
    // now when the port cannot defer.
    RCode answer_late(RCode rcode, uint64_t delay_ns, const uint8_t* data, size_t len, uint64_t old_value);

    std::shared_ptr<NodeDevice> m_inner;
    BusPort* m_port = nullptr;   // bus thread
    mutable std::mutex m_mutex;
    FaultKnobs m_knobs;
};

} // namespace fw
