/*
 * Speaks the host's wire protocol over one socket channel. Each request method sends its message
 * through call, then decodes the reply payload. Each method reports failure as a plain 0 or an
 * empty descriptor instead of an error.
 */
#include "WirePeer.h"

namespace testing_support {

WirePeer::WirePeer(const std::string& socket_path) : m_channel(ipc::Channel::connect(socket_path)) { }

bool WirePeer::reply(Reply& reply)
{
    ipc::Message message;
    // Messages of any other kind are read and dropped, not kept for later.
    while (m_channel.receive(message)) {
        if (message.kind != iokit_wire::kReply)
            continue;
        ipc::BodyReader reader(message.body);
        uint32_t id = 0;
        // The body starts with an id and a result; the id is read only to step past it.
        if (!reader.get(id) || !reader.get(reply.result))
            return false;
        // Everything after those two fields becomes the payload.
        reply.payload.assign(reader.cursor(), reader.cursor() + reader.remaining());
        reply.fds = std::move(message.fds);
        return true;
    }
    return false;
}

uint32_t WirePeer::find(const std::string& class_name)
{
    Reply r;
    // Only the first matching service is returned. The result is 0 when the call fails, the
    // payload does not decode, or nothing matched.
    if (call(iokit_wire::GetMatchingServices { { class_name, false, 0 } }, &r) != 0)
        return 0;
    iokit_wire::ServicesReply services;
    ipc::BodyReader reader(r.payload);
    return iokit_wire::decode(reader, services) && !services.services.empty() ? services.services[0] : 0;
}

uint32_t WirePeer::open(uint32_t service, uint32_t type)
{
    Reply r;
    if (call(iokit_wire::ServiceOpen { service, type }, &r) != 0)
        return 0;
    iokit_wire::OpenReply opened;
    ipc::BodyReader reader(r.payload);
    return iokit_wire::decode(reader, opened) ? opened.connection : 0;
}

ipc::UniqueFd WirePeer::map(uint32_t connection, uint32_t memory_type, iokit_wire::MapReply& mapped, int32_t* result,
                            uint32_t options)
{
    Reply r;
    int32_t answered = call(iokit_wire::MapMemory { connection, memory_type, options }, &r);
    // The host's result is passed out even when it is nonzero, so a caller can check why a map was
    // refused.
    if (result)
        *result = answered;
    ipc::BodyReader reader(r.payload);
    // The reply must carry exactly one descriptor; otherwise the caller gets an empty one.
    if (answered != 0 || r.fds.size() != 1 || !iokit_wire::decode(reader, mapped))
        return ipc::UniqueFd();
    // Moving it out of the reply gives the caller sole ownership.
    return std::move(r.fds[0]);
}

int32_t WirePeer::call_scalar(uint32_t connection, uint32_t selector, std::vector<uint64_t> in,
                              std::vector<uint64_t>* out, uint32_t out_count)
{
    iokit_wire::CallMethod request;
    request.connection = connection;
    request.selector = selector;
    request.scalar_input = std::move(in);
    request.scalar_output_count = out_count;
    Reply r;
    int32_t result = call(request, &r);
    // `out` is written only on success with a payload that decodes; otherwise it keeps what it
    // held.
    if (result == 0 && out) {
        iokit_wire::CallReply answer;
        ipc::BodyReader reader(r.payload);
        if (iokit_wire::decode(reader, answer))
            *out = answer.scalar_output;
    }
    return result;
}

} // namespace testing_support
