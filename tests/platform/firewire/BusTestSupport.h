/*
 * Outcome turns the bus's completion callback into a value the test thread blocks on, transact
 * pairs submit with that wait, and the three builders fill a TransactionRequest for block read,
 * block write or 64-bit compare-and-swap. Each wait is capped at kSafetyLimit, so a broken bus
 * fails a test instead of hanging it.
 */
#pragma once
// Helpers for driving fw::Bus from a test thread: a blocking submit with a safety limit.

#include "firewire/Bus.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace fwtest {

// Generous: only reached when the code under test is broken.
constexpr auto kSafetyLimit = std::chrono::seconds(10);

// Waits until `done()` holds, for at most kSafetyLimit. Returns whether it held.
template <typename Predicate>
bool wait_for(std::mutex& mutex, std::condition_variable& cv, Predicate done)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the lock on each wake-up; false comes back only if it still
    // fails when the limit passes.
    return cv.wait_for(lock, kSafetyLimit, done);
}

// One transaction's outcome, waited for on the test thread.
class Outcome {
public:
    // The completion captures this, so the Outcome has to outlive every call the bus might make to
    // it.
    fw::TransactionCompletion completion()
    {
        return [this](fw::TransactionResult result) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_result = std::move(result);
            m_cv.notify_all();
        };
    }
    std::optional<fw::TransactionResult> wait()
    {
        // Nothing arrived within kSafetyLimit.
        if (!wait_for(m_mutex, m_cv, [this] { return m_result.has_value(); }))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A copy is returned, so the Outcome keeps its result.
        return m_result;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<fw::TransactionResult> m_result;
};

inline fw::TransactionResult transact(fw::Bus& bus, fw::TransactionRequest request)
{
    Outcome outcome;
    bus.submit(std::move(request), outcome.completion());
    auto result = outcome.wait();
    // When no result came in time, transact reports bus_closed with no_response; a caller cannot
    // tell that apart from a bus that really closed.
    return result ? *result : fw::TransactionResult{fw::TransactionStatus::bus_closed, fw::RCode::no_response, {}, 0};
}

inline fw::TransactionRequest read_request(uint16_t node, uint32_t generation, fw::Offset48 offset, size_t len,
                                           uint64_t limit_ns)
{
    fw::TransactionRequest request;
    request.kind = fw::TransactionKind::read_block;
    request.node_id = node;
    request.generation = generation;
    request.offset = offset;
    // A read sets only read_length; data stays empty and is filled by the answer.
    request.read_length = len;
    request.time_limit_ns = limit_ns;
    return request;
}

inline fw::TransactionRequest write_request(uint16_t node, uint32_t generation, fw::Offset48 offset,
                                            std::vector<uint8_t> data, uint64_t limit_ns)
{
    fw::TransactionRequest request;
    request.kind = fw::TransactionKind::write_block;
    request.node_id = node;
    request.generation = generation;
    request.offset = offset;
    request.data = std::move(data);
    request.time_limit_ns = limit_ns;
    return request;
}

inline fw::TransactionRequest lock_request(uint16_t node, uint32_t generation, fw::Offset48 offset, uint64_t compare,
                                           uint64_t swap, uint64_t limit_ns)
{
    fw::TransactionRequest request;
    request.kind = fw::TransactionKind::compare_swap64;
    request.node_id = node;
    request.generation = generation;
    request.offset = offset;
    // The node compares compare_value with its 64-bit register and stores new_value only on a
    // match.
    request.compare_value = compare;
    request.new_value = swap;
    request.time_limit_ns = limit_ns;
    return request;
}

} // namespace fwtest
