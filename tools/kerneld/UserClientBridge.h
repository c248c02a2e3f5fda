#pragma once
// The user-client bridge of one client process: what the user-side IOKit library's requests
// (platform/iokit, wire in <iokit/IOKitWire.h>) do in the kernel.
//
// One bridge per socket connection, one kern::Task for the process. It keeps the process's
// handles: service ids (IOService*, retained, stable while the process holds them), user-client
// connections, notification ports (ZelkBridgePort) and matching notifiers.
//
// Threads: handle() and close() on the connection's thread, one message at a time; kernel calls
// (newUserClient, externalMethod, clientClose, ...) are made there without holding the bridge's
// lock. Matching handlers run on the registry thread (or inside addMatchingNotification) and
// only touch the service ids (under the lock) and the outbox. Asynchronous results leave through
// the ports, from any context, without blocking.
//
// Peers are not trusted: a malformed request ends the connection; ids are checked; calls are
// bounded by the wire's limits; per-process tables are bounded.

#include "BridgeOutbox.h"

#include <IOKit/IOReturn.h>
#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>
#include <ipc/Server.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class IOService;
class IOUserClient;
class IONotifier;
namespace kern {
class Task;
}

namespace kerneld {

class ZelkBridgePort;

class UserClientBridge {
public:
    // The most of each kind of handle one process may hold.
    static constexpr size_t kMaxConnections = 1024;
    static constexpr size_t kMaxPorts = 1024;
    static constexpr size_t kMaxNotifiers = 1024;

    // The process is the peer of `channel` (which must outlive the bridge's close()).
    explicit UserClientBridge(ipc::Channel& channel);
    // close() when not done yet.
    ~UserClientBridge();

    UserClientBridge(const UserClientBridge&) = delete;
    UserClientBridge& operator=(const UserClientBridge&) = delete;

    // One request. A malformed one ends the connection.
    void handle(const ipc::Message& message);

    // The process has gone: every open user client gets clientDied(), notifiers are removed,
    // ports go dead, services are released.
    void close();

private:
    struct Notifier {
        UserClientBridge* bridge = nullptr;
        uint32_t id = 0;
        uint32_t port = 0;
        IONotifier* notifier = nullptr;
        // While addMatchingNotification runs on the connection's thread, the services it reports
        // there are the initial ones, answered in the reply.
        std::thread::id adding_thread;
        std::vector<uint32_t> initial;
    };

    IOReturn get_matching_services(const iokit_wire::GetMatchingServices& request, iokit_wire::ServicesReply& reply);
    IOReturn service_open(const iokit_wire::ServiceOpen& request, iokit_wire::OpenReply& reply);
    IOReturn service_close(const iokit_wire::ServiceClose& request);
    IOReturn call_method(const iokit_wire::CallMethod& request, iokit_wire::CallReply& reply);
    IOReturn set_notification_port(const iokit_wire::SetNotificationPort& request);
    IOReturn map_memory(const iokit_wire::MapMemory& request, iokit_wire::MapReply& reply, ipc::Message& message);
    IOReturn add_matching_notification(const iokit_wire::AddMatchingNotification& request,
                                       iokit_wire::ServicesReply& reply);
    IOReturn remove_matching_notification(const iokit_wire::RemoveMatchingNotification& request);
    void object_release(const iokit_wire::ObjectRelease& request);
    IOReturn service_get_property(const iokit_wire::ServiceGetProperty& request, iokit_wire::PropertyReply& reply);

    static bool on_matching(void* target, void* ref, IOService* service, IONotifier* notifier);

    // The id of `service` as sent once more to the process (retains a new one). With m_lock.
    uint32_t send_service_locked(IOService* service);
    IOService* service_of(uint32_t id); // not retained; valid while the process holds the id
    IOUserClient* connection_of(uint32_t id);
    ZelkBridgePort* port_for(uint32_t id); // made on first use; null when too many

    ipc::Channel& m_channel;
    std::shared_ptr<BridgeOutbox> m_outbox;
    kern::Task* m_task = nullptr;
    bool m_closed = false;

    // Guards the service ids, which matching handlers reach from the registry thread.
    std::mutex m_lock;
    struct ServiceEntry {
        IOService* service = nullptr; // retained
        uint32_t sent = 0;            // times sent and not yet given back
    };
    std::map<uint32_t, ServiceEntry> m_services;
    std::map<IOService*, uint32_t> m_service_ids;
    uint32_t m_next_service = 1;

    // The connection's thread only.
    std::map<uint32_t, IOUserClient*> m_connections; // retained
    uint32_t m_next_connection = 1;
    std::map<uint32_t, ZelkBridgePort*> m_ports;     // retained
    std::map<uint32_t, std::unique_ptr<Notifier>> m_notifiers;
};

// A process's IOKit requests as its connection routes them: the bridge is made at the first one.
class UserClientSession {
public:
    // False for a message that is not an IOKit request (the caller's to route).
    bool on_message(ipc::Channel& channel, ipc::Message& message)
    {
        if (!iokit_wire::is_iokit_kind(message.kind))
            return false;
        if (!m_bridge)
            m_bridge = std::make_unique<UserClientBridge>(channel);
        m_bridge->handle(message);
        return true;
    }
    // The process has gone: its user clients die with it.
    void close()
    {
        if (m_bridge)
            m_bridge->close();
    }

private:
    std::unique_ptr<UserClientBridge> m_bridge;
};

// A connection that speaks only IOKit requests; any other kind ends it.
class UserClientConnection final : public ipc::Connection {
public:
    void on_message(ipc::Channel& channel, ipc::Message& message) override
    {
        if (!m_session.on_message(channel, message))
            channel.shutdown();
    }
    void on_closed() override { m_session.close(); }

private:
    UserClientSession m_session;
};

} // namespace kerneld
