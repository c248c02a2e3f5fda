#pragma once
// Asynchronous requests the host sends to a node, and how they end.

#include "firewire/NodeDevice.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace fw {

enum class TransactionKind : uint8_t { read_block, write_block, compare_swap64 };

struct TransactionRequest {
    TransactionKind kind = TransactionKind::read_block;
    uint16_t node_id = 0;
    // The generation the sender believes in; a request for another generation is not sent.
    uint32_t generation = 0;
    Offset48 offset = 0;
    std::vector<uint8_t> data;     // write_block: the payload in wire bytes
    size_t read_length = 0;        // read_block: how many bytes to read
    uint64_t compare_value = 0;    // compare_swap64, host order
    uint64_t new_value = 0;        // compare_swap64, host order
    // How long the requester waits for an answer that does not come at once.
    uint64_t time_limit_ns = 0;
};

enum class TransactionStatus : uint8_t {
    answered,          // the node answered; see rcode
    stale_generation,  // the request named a past generation and was not sent
    timed_out,         // no answer within the time limit (no response, or no such node)
    bus_closed,        // the bus shut down while the request was waiting
};

struct TransactionResult {
    TransactionStatus status = TransactionStatus::timed_out;
    RCode rcode = RCode::no_response;   // meaningful when answered
    std::vector<uint8_t> data;          // read_block: the bytes read (wire order)
    uint64_t old_value = 0;             // compare_swap64: the node's old value, host order

    bool complete() const { return status == TransactionStatus::answered && rcode == RCode::complete; }
};

// Runs exactly once per request, on the bus thread.
using TransactionCompletion = std::function<void(TransactionResult result)>;

// A write into one of the host's address spaces by another node. Runs on the bus thread; the
// answer is the response code the writer gets.
using AddressSpaceWriter =
    std::function<RCode(uint16_t from_node_id, Offset48 offset, const uint8_t* data, size_t len)>;

} // namespace fw
