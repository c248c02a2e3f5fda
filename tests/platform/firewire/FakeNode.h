/*
 * Stands in for a device on fw::Bus, answering block reads, block writes and 64-bit
 * compare-and-swap against 64 quadlets kept in host order and turned into big-endian bytes at each
 * transfer. The bus's callbacks (attached, detached, bus_reset and the three transaction handlers)
 * record the port, generation, reset count, requester and calling thread, which the test thread
 * reads back through locked or atomic accessors. send_quadlet goes out through the port given in
 * attached, so it works only while the node is attached.
 */
#pragma once
// A tiny node for the bus tests: a window of quadlets at kFakeBase, stored in host order and seen
// on the wire big-endian, a 64-bit lock register at its start, and a record of what happened to it.

#include "firewire/NodeDevice.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace fwtest {

// The window runs from here for kFakeQuadlets * 4 = 256 bytes; any other offset is an address
// error.
constexpr fw::Offset48 kFakeBase = fw::make_offset(0xFFFF, 0xE0000000);
constexpr size_t kFakeQuadlets = 64;

inline uint32_t load_be32(const uint8_t* p)
{
    // Bytes CA FE F0 0D give 0xCAFEF00D.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

class FakeNode : public fw::NodeDevice {
public:
    explicit FakeNode(uint64_t guid, std::string model = "Fake Node")
    {
        m_info.guid = guid;
        m_info.vendor_id = 0x000A27;
        m_info.model_id = 6;
        m_info.unit_spec_id = 0x00A02D;
        m_info.unit_sw_version = 0x010001;
        m_info.vendor_name = "Fake Vendor";
        m_info.model_name = std::move(model);
        // The window starts all zero, which the tests rely on when checking that a refused write
        // left quadlet 0 untouched.
        m_quadlets.assign(kFakeQuadlets, 0);
    }

    // Test thread, while the bus runs.
    uint32_t quadlet(size_t index) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_quadlets.at(index);
    }
    void set_quadlet(size_t index, uint32_t value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quadlets.at(index) = value;
    }
    // Quadlet 0 is the high half and quadlet 1 the low: 0xFFFF0000 and 0 give 0xFFFF000000000000.
    uint64_t lock_register() const { return uint64_t(quadlet(0)) << 32 | quadlet(1); }
    uint32_t last_generation() const { return m_generation.load(); }
    int reset_count() const { return m_resets.load(); }
    bool is_attached() const { return m_attached.load(); }
    std::thread::id call_thread() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_call_thread;
    }
    uint16_t last_requester() const { return m_last_requester.load(); }

    // Bus thread: sends a quadlet (host order in, wire order out) to another node.
    void send_quadlet(uint16_t dest, fw::Offset48 offset, uint32_t value)
    {
        uint8_t wire[4];
        store_be32(wire, value);
        // The bus routes this to dest with this node as writer, as a real device write would be.
        m_port->write_block(dest, offset, wire, sizeof wire);
    }
    fw::BusPort* port() const { return m_port; }

    fw::NodeInfo info() const override { return m_info; }
    void attached(fw::BusPort& port) override
    {
        m_port = &port;
        m_attached = true;
    }
    void detached() override
    {
        m_port = nullptr;
        m_attached = false;
    }
    void bus_reset(uint32_t generation) override
    {
        m_generation = generation;
        ++m_resets;
    }

    fw::RCode read_block(uint16_t from, fw::Offset48 offset, uint8_t* data, size_t len) override
    {
        note_call(from);
        size_t first = 0;
        if (!window(offset, len, first))
            return fw::RCode::address_error;
        std::lock_guard<std::mutex> lock(m_mutex);
        // window has already checked that len is a multiple of 4 and fits, so len / 4 quadlets are
        // copied.
        for (size_t i = 0; i < len / 4; ++i)
            store_be32(data + 4 * i, m_quadlets[first + i]);
        return fw::RCode::complete;
    }

    fw::RCode write_block(uint16_t from, fw::Offset48 offset, const uint8_t* data, size_t len) override
    {
        note_call(from);
        size_t first = 0;
        if (!window(offset, len, first))
            return fw::RCode::address_error;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < len / 4; ++i)
            m_quadlets[first + i] = load_be32(data + 4 * i);
        return fw::RCode::complete;
    }

    fw::RCode compare_swap64(uint16_t from, fw::Offset48 offset, uint64_t compare_value, uint64_t new_value,
                             uint64_t& old_value) override
    {
        note_call(from);
        size_t first = 0;
        if (!window(offset, 8, first))
            return fw::RCode::address_error;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The old value is always returned and the answer is always complete; the caller learns
        // whether the swap happened by comparing old_value with compare_value.
        old_value = uint64_t(m_quadlets[first]) << 32 | m_quadlets[first + 1];
        if (old_value == compare_value) {
            m_quadlets[first] = uint32_t(new_value >> 32);
            m_quadlets[first + 1] = uint32_t(new_value);
        }
        return fw::RCode::complete;
    }

private:
    static bool window(fw::Offset48 offset, size_t len, size_t& first)
    {
        // Offsets below the base, and offsets or lengths not on a quadlet boundary, are refused.
        if (offset < kFakeBase || len % 4 != 0 || (offset - kFakeBase) % 4 != 0)
            return false;
        first = size_t((offset - kFakeBase) / 4);
        // kFakeBase + 16 with 8 bytes gives first 4 and ends at quadlet 6, which fits; kFakeBase +
        // 252 with 8 bytes would end at 65 and is refused.
        return first + len / 4 <= kFakeQuadlets;
    }
    void note_call(uint16_t from)
    {
        // The requester is atomic and set before locking; the thread id is guarded by m_mutex.
        m_last_requester = from;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_call_thread = std::this_thread::get_id();
    }

    fw::NodeInfo m_info;
    fw::BusPort* m_port = nullptr;
    // Mutable so the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_quadlets;
    std::thread::id m_call_thread;
    std::atomic<uint32_t> m_generation{0};
    std::atomic<int> m_resets{0};
    std::atomic<bool> m_attached{false};
    std::atomic<uint16_t> m_last_requester{0};
};

} // namespace fwtest
