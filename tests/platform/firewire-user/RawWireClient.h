#pragma once
// Another process as the kernel host sees it: a connection of its own speaking the FireWire
// user wire directly, for exclusive-access and hostile-request tests.

#include "SimulatedKernel.h"

#include <firewire_user/FireWireUserWire.h>
#include <ipc/Channel.h>

#include <optional>

namespace fwuser_test {

class RawWireClient {
public:
    RawWireClient() : m_channel(ipc::Channel::connect(socket_path())) { }

    bool connected() const { return m_channel.valid(); }

    // Sends `message` and waits for the reply; nothing when the host closed the connection.
    std::optional<fwuser_wire::Reply> call(const ipc::Message& message)
    {
        ipc::Message answer;
        if (!m_channel.send(message) || !m_channel.receive(answer) || answer.kind != fwuser_wire::kReply)
            return std::nullopt;
        ipc::BodyReader reader(answer.body);
        fwuser_wire::Reply reply;
        if (!fwuser_wire::decode(reader, reply))
            return std::nullopt;
        return reply;
    }

    int32_t open(uint32_t interface, uint64_t guid)
    {
        auto reply = call(fwuser_wire::encode(m_next++, fwuser_wire::Open { interface, guid }));
        return reply ? reply->result : -1;
    }
    int32_t close(uint32_t interface)
    {
        auto reply = call(fwuser_wire::encode(m_next++, fwuser_wire::Close { interface }));
        return reply ? reply->result : -1;
    }

    // Ends the connection, as a process that exits.
    void disconnect() { m_channel = ipc::Channel(); }

    uint32_t next_request() { return m_next++; }

private:
    ipc::Channel m_channel;
    uint32_t m_next = 1;
};

} // namespace fwuser_test
