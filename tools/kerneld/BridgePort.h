#pragma once
// The kernel's end of one notification port of a client process: what a user client's
// registerNotificationPort receives. Asynchronous results sent to it are queued on the process's
// outbox under the port's id, which the client's IOKit library routes to its port's run loop.
//
// Threads: send_async from any context, never blocking (BridgeOutbox::async). The bridge keeps
// one reference while the process lives; user clients keep their own. Once the process has gone
// the outbox is closed and sends are dropped silently.

#include "BridgeOutbox.h"

#include <kern/NotificationPort.h>

#include <memory>

namespace kerneld {

class ZelkBridgePort : public kern::NotificationPort {
    OSDeclareDefaultStructors(ZelkBridgePort);

public:
    // Retained for the caller.
    static ZelkBridgePort* create(std::shared_ptr<BridgeOutbox> outbox, uint32_t port_id);

    uint32_t port_id() const { return m_port_id; }

    void send_async(io_user_reference_t callback, io_user_reference_t refcon, IOReturn result,
                    const io_user_reference_t* args, uint32_t count) override;

private:
    std::shared_ptr<BridgeOutbox> m_outbox;
    uint32_t m_port_id = 0;
};

} // namespace kerneld
