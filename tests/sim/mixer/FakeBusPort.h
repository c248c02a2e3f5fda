#pragma once
// A bus port for one device under test: it records the block writes the device sends and runs
// scheduled actions only when the test advances its clock.

#include <firewire/NodeDevice.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace sim::test {

class FakeBusPort final : public fw::BusPort {
public:
    struct Write {
        uint64_t at_ns = 0;
        uint16_t node_id = 0;
        fw::Offset48 offset = 0;
        std::vector<uint8_t> data;

        // The quadlet the write carries, read as big-endian.
        uint32_t quadlet() const
        {
            return data.size() == 4 ? (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16)
                    | (uint32_t(data[2]) << 8) | data[3]
                                    : 0xDEADBEEF;
        }
    };

    static constexpr uint16_t kNodeId = 0xFFC1;
    static constexpr uint64_t kNanosecondsPerMillisecond = 1000000;

    uint64_t now_ns() const override { return m_now_ns; }

    void schedule(uint64_t at_ns, std::function<void()> action) override
    {
        m_actions.push_back({at_ns, m_next_sequence++, std::move(action)});
    }

    void write_block(uint16_t dest_node_id, fw::Offset48 offset, const uint8_t* data, size_t len) override
    {
        writes.push_back({m_now_ns, dest_node_id, offset, std::vector<uint8_t>(data, data + len)});
        if (on_write)
            on_write(writes.back());
    }

    uint16_t node_id() const override { return kNodeId; }

    // Counted only: the test decides whether and when the device sees a bus reset.
    void request_bus_reset() override { ++bus_reset_requests; }

    // Moves the clock to `to_ns`, running every action due by then in time order (in the order
    // scheduled among equal times), including actions those actions schedule.
    void advance_to(uint64_t to_ns)
    {
        for (;;) {
            auto due = m_actions.end();
            for (auto it = m_actions.begin(); it != m_actions.end(); ++it) {
                if (it->at_ns <= to_ns
                    && (due == m_actions.end() || it->at_ns < due->at_ns
                        || (it->at_ns == due->at_ns && it->sequence < due->sequence)))
                    due = it;
            }
            if (due == m_actions.end())
                break;
            if (due->at_ns > m_now_ns)
                m_now_ns = due->at_ns;
            auto action = std::move(due->action);
            m_actions.erase(due);
            action();
        }
        m_now_ns = to_ns;
    }

    void advance_ms(uint64_t ms) { advance_to(m_now_ns + ms * kNanosecondsPerMillisecond); }

    std::vector<uint32_t> written_quadlets() const
    {
        std::vector<uint32_t> quadlets;
        for (const auto& write : writes)
            quadlets.push_back(write.quadlet());
        return quadlets;
    }

    size_t pending_actions() const { return m_actions.size(); }

    std::vector<Write> writes;
    int bus_reset_requests = 0;
    // Called after each write is recorded, while the device is still inside its send.
    std::function<void(const Write&)> on_write;

private:
    struct Action {
        uint64_t at_ns;
        uint64_t sequence;
        std::function<void()> action;
    };

    uint64_t m_now_ns = 0;
    uint64_t m_next_sequence = 0;
    std::vector<Action> m_actions;
};

} // namespace sim::test
