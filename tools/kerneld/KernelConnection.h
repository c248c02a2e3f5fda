#pragma once
// One process connected to the kernel host's socket. Messages are routed by kind: simulator
// control, and the user-side IOKit library's requests (user clients of the driver, matching,
// memory), which go to the process's UserClientBridge; FireWire device access joins here.

#include "FireWireDeviceAccess.h"
#include "UserClientBridge.h"

#include <ipc/Server.h>

#include <memory>

namespace kerneld {

class SimControl;

class KernelConnection final : public ipc::Connection {
public:
    KernelConnection(SimControl& sim, FireWireDeviceAccess& firewire_access)
        : m_sim(sim)
        , m_firewire_user(firewire_access)
    {
    }

    void on_message(ipc::Channel& channel, ipc::Message& message) override;
    // The process has gone: its user clients die with it.
    void on_closed() override;

private:
    SimControl& m_sim;
    // The process's user clients, matching and memory.
    UserClientSession m_user_clients;
    // FireWire device access; gives back the devices the process held when it is destroyed.
    FireWireUserSession m_firewire_user;
};

} // namespace kerneld
