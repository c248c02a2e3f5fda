#pragma once
// FireWire device access for user space: the kernel host's side of the user-side FireWire
// library (wire: platform/firewire-user/wire/firewire_user/FireWireUserWire.h).
//
// FireWireDeviceAccess is one per kernel host: it keeps which device interface of which process
// holds each device open (by GUID) and runs transactions on the simulated bus. Each connection
// gets a FireWireUserSession, which answers that process's requests and, when the connection
// ends (the session is destroyed), gives back every device the process still held.
//
// Threads: sessions run on their connection's thread (ipc::Server), one message at a time; the
// holder table is shared under a lock. A transfer blocks its connection's thread until the
// device answers or the bus's 1 s limit ends it; the bus thread is never blocked.
//
// Everything a client sends is checked: malformed bodies end the connection; lengths, unknown
// interfaces and devices are answered with a result.

#include <firewire_user/FireWireUserWire.h>
#include <ipc/Channel.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace fw {
class Bus;
}

namespace kerneld {

class FireWireUserSession;

class FireWireDeviceAccess {
public:
    explicit FireWireDeviceAccess(fw::Bus& bus) : m_bus(bus) { }

    FireWireDeviceAccess(const FireWireDeviceAccess&) = delete;
    FireWireDeviceAccess& operator=(const FireWireDeviceAccess&) = delete;

    // Whether a device is held open, and by whom (tests and zelkfw-sim list).
    bool is_held(uint64_t guid) const;

private:
    friend class FireWireUserSession;

    struct Holder {
        const FireWireUserSession* session = nullptr;
        uint32_t interface = 0;
    };

    int32_t open(const FireWireUserSession* session, uint32_t interface, uint64_t guid);
    void close(const FireWireUserSession* session, uint32_t interface, uint64_t guid);
    bool holds(const FireWireUserSession* session, uint32_t interface, uint64_t guid) const;

    int32_t read(uint64_t guid, uint64_t offset, uint32_t length, bool fail_on_reset, std::vector<uint8_t>& bytes);
    int32_t write(uint64_t guid, uint64_t offset, const std::vector<uint8_t>& bytes, bool fail_on_reset);

    fw::Bus& m_bus;
    mutable std::mutex m_lock;
    std::map<uint64_t, Holder> m_holders; // by GUID
};

class FireWireUserSession {
public:
    explicit FireWireUserSession(FireWireDeviceAccess& access) : m_access(access) { }
    // Gives back every device this process still holds.
    ~FireWireUserSession();

    FireWireUserSession(const FireWireUserSession&) = delete;
    FireWireUserSession& operator=(const FireWireUserSession&) = delete;

    // Answers one request of the FireWire user wire (fwuser_wire::is_fwuser_kind(kind)). A
    // malformed one shuts the channel down.
    void on_message(ipc::Channel& channel, const ipc::Message& message);

private:
    int32_t handle(const ipc::Message& message, ipc::BodyReader& reader, bool& malformed,
                   std::vector<uint8_t>& reply_bytes);

    FireWireDeviceAccess& m_access;
    std::map<uint32_t, uint64_t> m_open; // interface -> GUID it holds
};

} // namespace kerneld
