#pragma once
// One process connected to the kernel host's socket. Messages are routed by kind: simulator
// control now; user clients of the driver and FireWire device access join here.

#include <ipc/Server.h>

namespace kerneld {

class SimControl;

class KernelConnection final : public ipc::Connection {
public:
    explicit KernelConnection(SimControl& sim) : m_sim(sim) { }

    void on_message(ipc::Channel& channel, ipc::Message& message) override;

private:
    SimControl& m_sim;
};

} // namespace kerneld
