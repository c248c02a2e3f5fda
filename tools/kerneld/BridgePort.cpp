/*
 * Creates ports bound to a shared outbox and a port id, and turns each asynchronous result sent to
 * a port into a wire message queued on that outbox under the port's id.
 */
#include "BridgePort.h"

namespace kerneld {

OSDefineMetaClassAndStructors(ZelkBridgePort, kern::NotificationPort)

ZelkBridgePort* ZelkBridgePort::create(std::shared_ptr<BridgeOutbox> outbox, uint32_t port_id)
{
    ZelkBridgePort* port = OSTypeAlloc(ZelkBridgePort);
    // When init fails, the allocation is released and the caller gets null.
    if (!port || !port->init()) {
        if (port)
            port->release();
        return nullptr;
    }
    port->m_outbox = std::move(outbox);
    port->m_port_id = port_id;
    return port;
}

void ZelkBridgePort::send_async(io_user_reference_t callback, io_user_reference_t refcon, IOReturn result,
                                const io_user_reference_t* args, uint32_t count)
{
    iokit_wire::AsyncResult message;
    message.port = m_port_id;
    message.callback = callback;
    message.refcon = refcon;
    message.result = result;
    if (args && count > 0)
        message.args.assign(args, args + std::min(count, iokit_wire::kMaxAsyncArgs));
    m_outbox->async(message);
}

} // namespace kerneld
