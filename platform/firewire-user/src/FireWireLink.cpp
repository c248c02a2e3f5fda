#include "FireWireLink.h"

#include <ipc/SocketPath.h>

namespace fwuser {

FireWireLink& FireWireLink::instance()
{
    // Never destroyed: interfaces may still be released from static destructors.
    static FireWireLink* link = new FireWireLink();
    return *link;
}

uint32_t FireWireLink::next_interface_id()
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_next_interface++;
}

int32_t FireWireLink::request(const std::function<ipc::Message(uint32_t request_id)>& build,
                              std::vector<uint8_t>* bytes)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_channel) {
        ipc::Channel channel = ipc::Channel::connect(ipc::kernel_socket_path());
        if (!channel.valid())
            return fwuser_wire::kNoDevice;
        m_channel = std::make_unique<ipc::Channel>(std::move(channel));
    }
    const uint32_t request_id = m_next_request++;
    ipc::Message answer;
    fwuser_wire::Reply reply;
    bool ok = m_channel->send(build(request_id)) && m_channel->receive(answer) && answer.kind == fwuser_wire::kReply;
    if (ok) {
        ipc::BodyReader reader(answer.body);
        ok = fwuser_wire::decode(reader, reply) && reply.request_id == request_id;
    }
    if (!ok) {
        // The host went away or answered out of turn: start over with a new connection next time.
        m_channel.reset();
        return fwuser_wire::kNoDevice;
    }
    if (bytes)
        *bytes = std::move(reply.bytes);
    return reply.result;
}

} // namespace fwuser
