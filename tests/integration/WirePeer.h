#pragma once
// A client process's connection to the kernel host that speaks the IOKit wire itself, without
// the user-side library: for tests that behave as careless or hostile clients do (keep the
// descriptors the host passes, send without reading, hold many connections).

#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>

#include <string>
#include <vector>

namespace testing_support {

class WirePeer {
public:
    explicit WirePeer(const std::string& socket_path);

    bool valid() const { return m_channel.valid(); }
    ipc::Channel& channel() { return m_channel; }

    // Sends one request without waiting for its reply.
    template<typename Request>
    bool send(const Request& request)
    {
        return m_channel.send(iokit_wire::encode(++m_next_id, request));
    }

    // The next reply (asynchronous messages are skipped): its result, payload and descriptors.
    // False when the host ended the connection.
    struct Reply {
        int32_t result = -1;
        std::vector<uint8_t> payload;
        std::vector<ipc::UniqueFd> fds;
    };
    bool reply(Reply& reply);

    // One request and its reply; -1 when the connection ended.
    template<typename Request>
    int32_t call(const Request& request, Reply* answer = nullptr)
    {
        Reply r;
        if (!send(request) || !reply(r))
            return -1;
        int32_t result = r.result;
        if (answer)
            *answer = std::move(r);
        return result;
    }

    // The id of the first service of `class_name`, or 0.
    uint32_t find(const std::string& class_name);
    // A user client of `service` opened with `type`, or 0.
    uint32_t open(uint32_t service, uint32_t type);
    // Maps `memory_type` of `connection`: the descriptor the host passed (invalid on failure) and
    // the reply.
    ipc::UniqueFd map(uint32_t connection, uint32_t memory_type, iokit_wire::MapReply& mapped, int32_t* result = nullptr,
                      uint32_t options = 0);
    // An external method with scalars only; the scalar outputs in `out`.
    int32_t call_scalar(uint32_t connection, uint32_t selector, std::vector<uint64_t> in,
                        std::vector<uint64_t>* out = nullptr, uint32_t out_count = 0);

    // Whether the host answers a lookup on this connection.
    bool answers() { return call(iokit_wire::GetMatchingServices { { "IOService", false, 0 } }) >= 0; }

private:
    ipc::Channel m_channel;
    uint32_t m_next_id = 0;
};

} // namespace testing_support
