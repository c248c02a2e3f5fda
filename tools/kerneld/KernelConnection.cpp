#include "KernelConnection.h"

#include "SimControl.h"

#include <simctl/SimControlProtocol.h>

namespace kerneld {

void KernelConnection::on_message(ipc::Channel& channel, ipc::Message& message)
{
    if (message.kind == simctl::kRequest) {
        SimControl::Result result = m_sim.run(simctl::parse_request(message));
        channel.send(simctl::make_reply(result.ok ? 0 : 1, result.text));
        return;
    }
    if (fwuser_wire::is_fwuser_kind(message.kind))
        return m_firewire_user.on_message(channel, message);
    if (m_user_clients.on_message(channel, message))
        return;
    // A kind nobody here speaks: the peer is confused or hostile; ending the connection is the
    // only safe answer.
    channel.shutdown();
}

void KernelConnection::on_closed()
{
    m_user_clients.close();
}

} // namespace kerneld
