#pragma once
// The process's one connection to the kernel host for FireWire device access.
//
// Threads: request() from any thread; requests are sent one at a time (each waits for its reply
// under the link's lock), so replies need no routing. The connection is opened on first use and
// again after it failed: a kernel host that ended and started again is reached anew, as a
// long-running client expects. The host gives back every device the old connection held, so a
// request tied to an opened device names the connection it opened on, and fails once that one
// is gone (the interface must open again); any other request whose connection turns out gone
// before it was sent tries a fresh one once.

#include <firewire_user/FireWireUserWire.h>
#include <ipc/Channel.h>

#include <functional>
#include <memory>
#include <mutex>

namespace fwuser {

class FireWireLink {
public:
    static FireWireLink& instance();

    // Sends `build(request_id)` and waits for its reply. Answers the reply's result (with the
    // reply's bytes in `bytes`), or kNoDevice when no host can be reached or the connection
    // failed before the reply came.
    // `generation` (if given) receives the number of the connection used; `required` not 0 sends
    // only on that connection (kNotOpen once it is gone).
    int32_t request(const std::function<ipc::Message(uint32_t request_id)>& build, std::vector<uint8_t>* bytes = nullptr,
                    uint64_t* generation = nullptr, uint64_t required = 0);

    // A number for a new device interface, never handed out before in this process.
    uint32_t next_interface_id();

private:
    FireWireLink() = default;

    std::mutex m_lock;
    std::unique_ptr<ipc::Channel> m_channel; // null: not connected
    uint64_t m_generation = 0;               // of m_channel; grows with every connection
    uint32_t m_next_request = 1;
    uint32_t m_next_interface = 1;
};

} // namespace fwuser
