#pragma once
// The stand-in kernel in one object: the registry with the driver's personalities, the outside
// log service, the settings-daemon listener, the simulated FireWire bus with its mixers, and the
// socket that user-space processes reach it by.

#include "SimControl.h"

#include <ipc/Server.h>
#include <kern/Log.h>

#include <memory>
#include <string>
#include <vector>

namespace fw {
class SimulatedFireWire;
}
namespace zelk::sim {
class PWBDriverLogService;
class SettingsDaemonListener;
}

namespace kerneld {

class FireWireDeviceAccess;

struct KernelHostOptions {
    std::string socket_path;            // empty: no socket is served
    std::vector<std::string> mixers;    // product names as zelkfw-sim plug takes them
    std::string log_file;               // empty: IOLog lines go to standard error only
    bool log_service = true;            // the outside driver log service
    bool settings_daemon = true;        // the settings-daemon listener
    std::string settings_daemon_path;   // empty: the default path
    // What client processes may take of the host (any local process may connect): 128
    // connections at once, 32 of them from one process, 5 s of silence inside a frame.
    ipc::ServerLimits client_limits { 128, 32, 5000 };
};

class KernelHost {
public:
    // Starts everything. Returns null with `error` set when something could not start.
    static std::unique_ptr<KernelHost> start(const KernelHostOptions& options, std::string& error);
    // Unplugs the mixers, stops the driver and the server.
    ~KernelHost();

    KernelHost(const KernelHost&) = delete;
    KernelHost& operator=(const KernelHost&) = delete;

    SimControl& sim() { return *m_sim; }
    fw::SimulatedFireWire& firewire() { return *m_firewire; }
    // User-space FireWire device access (which process holds which device open).
    FireWireDeviceAccess& firewire_access() { return *m_firewire_access; }
    zelk::sim::SettingsDaemonListener* settings_daemon() { return m_settings_daemon.get(); }
    zelk::sim::PWBDriverLogService* log_service() { return m_log_service; }
    const std::string& socket_path() const { return m_socket_path; }
    // Client connections being served now (0 without a socket). Any thread.
    size_t client_connections() const { return m_server ? m_server->connections() : 0; }

private:
    KernelHost() = default;
    std::string bring_up(const KernelHostOptions& options);

    std::unique_ptr<kern::LogFileSink> m_log_file;
    zelk::sim::PWBDriverLogService* m_log_service = nullptr;
    std::unique_ptr<zelk::sim::SettingsDaemonListener> m_settings_daemon;
    std::unique_ptr<fw::SimulatedFireWire> m_firewire;
    std::unique_ptr<SimControl> m_sim;
    std::unique_ptr<FireWireDeviceAccess> m_firewire_access; // outlives the server's connections
    std::unique_ptr<ipc::Server> m_server;
    std::string m_socket_path;
    bool m_sets_daemon_default = false;
};

} // namespace kerneld
