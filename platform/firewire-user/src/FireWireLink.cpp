#include "FireWireLink.h"

#include <ipc/SocketPath.h>
#include <ipc/SocketTrust.h>
#include <ipc/Wait.h>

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
                              std::vector<uint8_t>* bytes, uint64_t* generation, uint64_t required)
{
    std::lock_guard<std::mutex> hold(m_lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (required != 0 && (!m_channel || m_generation != required))
            return fwuser_wire::kNotOpen; // the connection the device was opened on has gone
        if (!m_channel) {
            ipc::TrustedConnection connection
                = ipc::connect_trusted(ipc::kernel_socket_path(), ipc::kernel_socket_naming());
            if (connection.distrusted())
                ipc::report_distrust(connection.distrust);
            if (!connection.connected())
                return fwuser_wire::kNoDevice;
            ipc::Channel channel(std::move(connection.fd));
            channel.set_frame_time_limit(int(ipc::kReplyLimitMs));
            m_channel = std::make_unique<ipc::Channel>(std::move(channel));
            ++m_generation;
        }
        if (generation)
            *generation = m_generation;
        const uint32_t request_id = m_next_request++;
        if (!m_channel->send(build(request_id))) {
            // The host went away before the request left: nothing was done.
            m_channel.reset();
            continue;
        }
        ipc::Message answer;
        fwuser_wire::Reply reply;
        const ipc::WaitEnd end = ipc::wait_readable(m_channel->fd(), ipc::reply_deadline_ns());
        if (end != ipc::WaitEnd::ready) {
            // A reply that still comes would be taken for the next request's: this connection
            // is done with.
            m_channel.reset();
            return end == ipc::WaitEnd::stopped ? fwuser_wire::kAborted : fwuser_wire::kTimeout;
        }
        bool ok = m_channel->receive(answer) && answer.kind == fwuser_wire::kReply;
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
    return fwuser_wire::kNoDevice;
}

} // namespace fwuser
