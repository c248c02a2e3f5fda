#include "KernelHost.h"

#include "FireWireDeviceAccess.h"
#include "KernelConnection.h"

#include <SornMIDIBuffer.h>
#include <ZelkFireWirePersonalities.h>
#include <firewire/SimulatedFireWire.h>
#include <kern/LocalSockets.h>
#include <kern/Registry.h>
#include <kern/SharedMemory.h>
#include <logservice/PWBDriverLogService.h>
#include <settingsd/SettingsDaemonListener.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace kerneld {

namespace {

// When the environment names one settings-daemon socket for every kernel host, a second host
// meets the first one's listener there: say how to start it anyway.
std::string settings_daemon_hint(const KernelHostOptions& options, int error)
{
    const char* shared = std::getenv("ZELKFW_SETTINGSD_SOCKET");
    if (error != EADDRINUSE || !options.settings_daemon_path.empty() || !shared || !*shared)
        return {};
    return "; ZELKFW_SETTINGSD_SOCKET names it for this host too: give this host another path, or start "
           "it with --no-settings-daemon";
}

} // namespace

std::unique_ptr<KernelHost> KernelHost::start(const KernelHostOptions& options, std::string& error)
{
    std::unique_ptr<KernelHost> host(new KernelHost());
    try {
        error = host->bring_up(options);
    } catch (const std::bad_alloc&) {
        error = "out of memory while starting";
    }
    if (!error.empty())
        return nullptr;
    return host;
}

std::string KernelHost::bring_up(const KernelHostOptions& options)
{
    if (!options.log_file.empty()) {
        // The sink registers itself while it lives.
        m_log_file = std::make_unique<kern::LogFileSink>(options.log_file);
        if (!m_log_file->is_open())
            return "cannot open the log file " + options.log_file + ": " + m_log_file->open_error();
    }

    // The driver log service, the audio engine and the driver's MIDI buffers (the largest) share
    // memory with clients, each allocation a file of its own: a file-size limit below one of them
    // fails the set-up here, said once, before any part meets it on a thread of its own.
    const uint64_t largest = std::max(uint64_t(::sysconf(_SC_PAGESIZE)), uint64_t(krel::sorn::kMIDIBufferBlockBytes));
    if (std::string why = kern::shared_memory_refusal(largest); !why.empty())
        return "cannot make the memory it shares with its clients (" + why + ")";

    // The socket is claimed before anything else, so a host that cannot serve it (in use, a folder
    // of another user) says so before it loads the driver; clients wait in its queue until all is
    // up.
    if (!options.socket_path.empty()) {
        m_server = std::make_unique<ipc::Server>(
            [this] { return std::make_unique<KernelConnection>(*m_sim, *m_firewire_access); }, options.client_limits);
        if (std::string error = m_server->claim(options.socket_path); !error.empty())
            return error;
    }

    // The neighbours the driver looks for at start come first, as on a booted system.
    if (options.log_service)
        m_log_service = zelk::sim::PWBDriverLogService::create();
    // The settings daemon of this host lives beside its socket, so a host on another socket
    // keeps to its own.
    if (!options.socket_path.empty()) {
        const size_t slash = options.socket_path.rfind('/');
        kern::set_settings_daemon_socket_default(
            (slash == std::string::npos ? std::string() : options.socket_path.substr(0, slash + 1)) + "settingsd.sock");
        m_sets_daemon_default = true;
    }
    if (options.settings_daemon) {
        std::string path = options.settings_daemon_path.empty() ? kern::settings_daemon_socket_path()
                                                                : options.settings_daemon_path;
        int err = 0;
        std::string why;
        m_settings_daemon = zelk::sim::SettingsDaemonListener::create(path, err, {}, &why);
        if (!m_settings_daemon)
            return "cannot listen for the settings daemon: " + why + settings_daemon_hint(options, err);
    }

    ZelkFireWireRegisterPersonalities();
    kern::Registry::wait_quiet();

    m_firewire = std::make_unique<fw::SimulatedFireWire>();
    m_sim = std::make_unique<SimControl>(*m_firewire);
    m_firewire_access = std::make_unique<FireWireDeviceAccess>(m_firewire->bus());
    for (const std::string& product : options.mixers) {
        std::string error;
        if (!m_sim->plug(product, error))
            return error;
    }
    kern::Registry::wait_quiet();

    if (m_server) {
        m_server->accept_connections();
        m_socket_path = options.socket_path;
    }
    return {};
}

KernelHost::~KernelHost()
{
    // Clients first, so no request arrives while the bus and the driver go away.
    if (m_server)
        m_server->stop();
    m_sim.reset();
    m_firewire.reset();
    kern::Registry::wait_quiet();
    // The driver object goes with the host: left on the registry's root, it would keep serving
    // (with this host's settings) a host started after this one in the same process.
    ZelkFireWireUnload();
    if (m_log_service) {
        m_log_service->terminate();
        m_log_service->release();
        kern::Registry::wait_quiet();
    }
    m_settings_daemon.reset();
    if (m_sets_daemon_default)
        kern::set_settings_daemon_socket_default({});
}

} // namespace kerneld
