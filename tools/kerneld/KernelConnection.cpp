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
    // A kind nobody here speaks: the peer is confused or hostile; ending the connection is the
    // only safe answer.
    channel.shutdown();
}

} // namespace kerneld
