/*
 * Runs a kernel host in the test process: a simulated FireWire bus, the device-access handler on
 * that bus, and an IPC server on a private socket. Each connection the server accepts sends
 * FireWire user-wire messages to the handler and offers all others to the IOKit user-client
 * bridge. plug and unplug wait for the bus and the registry to settle, so a device is findable as
 * soon as they return. A mutex guards the GUID-keyed maps of fault nodes and mixers. The
 * destructor stops the server before dropping the bus.
 */
#include "SimulatedKernel.h"

#include <FireWireDeviceAccess.h>
#include <IOKit/IOService.h>
#include <UserClientBridge.h>
#include <firewire/SimulatedFireWire.h>
#include <ipc/Server.h>
#include <kern/Registry.h>
#include <logservice/PWBDriverLogService.h>
#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/SornMixer.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace fwuser_test {

const std::string& socket_path()
{
    // The path is made once, on first call: a fresh mkdtemp folder plus kernel.sock. It is
    // exported through ZELKFW_KERNEL_SOCKET, overwriting any earlier value, so the libraries
    // connect to it.
    static const std::string path = [] {
        char folder[] = "/tmp/zelk-fwuser-XXXXXX";
        std::string path = std::string(::mkdtemp(folder)) + "/kernel.sock";
        ::setenv("ZELKFW_KERNEL_SOCKET", path.c_str(), 1);
        return path;
    }();
    return path;
}

// Points the libraries at the test socket before any test runs.
[[maybe_unused]] static const bool g_path_set = !socket_path().empty();

namespace {

// One process: FireWire device access and the IOKit bridge, as the kernel host routes them.
class TestConnection final : public ipc::Connection {
public:
    explicit TestConnection(kerneld::FireWireDeviceAccess& access) : m_firewire_user(access) { }

    void on_message(ipc::Channel& channel, ipc::Message& message) override
    {
        // FireWire user-wire kinds go to this connection's device-access session. Anything the
        // user-client session doesn't take ends the connection.
        if (fwuser_wire::is_fwuser_kind(message.kind))
            return m_firewire_user.on_message(channel, message);
        if (!m_user_clients.on_message(channel, message))
            channel.shutdown();
    }
    // The user-client session is closed when the connection ends.
    void on_closed() override { m_user_clients.close(); }

private:
    kerneld::FireWireUserSession m_firewire_user;
    kerneld::UserClientSession m_user_clients;
};

uint32_t next_serial()
{
    static std::atomic<uint32_t> serial { 0x100 };
    // Pre-increment makes the first serial 0x101. Each plugged mixer gets a distinct serial.
    return ++serial;
}

} // namespace

struct SimulatedKernel::State {
    std::unique_ptr<fw::SimulatedFireWire> firewire;
    std::unique_ptr<kerneld::FireWireDeviceAccess> access;
    std::unique_ptr<ipc::Server> server;
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<fw::FaultyNode>> nodes;
    std::map<uint64_t, std::shared_ptr<sim::SornMixer>> mixers;
    zelk::sim::PWBDriverLogService* log_service = nullptr;
};

std::unique_ptr<SimulatedKernel> SimulatedKernel::start(std::string& error)
{
    std::unique_ptr<SimulatedKernel> kernel(new SimulatedKernel());
    kernel->m_state = std::make_unique<State>();
    State& state = *kernel->m_state;
    state.firewire = std::make_unique<fw::SimulatedFireWire>();
    state.access = std::make_unique<kerneld::FireWireDeviceAccess>(state.firewire->bus());
    kerneld::FireWireDeviceAccess* access = state.access.get();
    // Each accepted connection gets a TestConnection around the one handler. The raw pointer stays
    // valid because State owns the handler and the destructor stops the server first.
    state.server = std::make_unique<ipc::Server>([access] { return std::make_unique<TestConnection>(*access); });
    // listen returns an empty string on success and the reason otherwise. On failure the caller
    // gets null and the reason in error.
    error = state.server->listen(socket_path());
    if (!error.empty())
        return nullptr;
    return kernel;
}

SimulatedKernel::~SimulatedKernel()
{
    // Stopping the server first means no connection reaches the handler while the bus goes away.
    // The log service exists only if log_standard was called.
    m_state->server->stop();
    m_state->firewire.reset();
    if (m_state->log_service) {
        m_state->log_service->terminate(kIOServiceSynchronous);
        m_state->log_service->release();
    }
    kern::Registry::wait_quiet();
}

uint64_t SimulatedKernel::plug(sim::Product product, const sim::MixerKnobs& knobs)
{
    std::shared_ptr<sim::SornMixer> mixer = sim::make_mixer(product, next_serial(), knobs);
    const uint64_t guid = mixer->guid();
    auto node = std::make_shared<fw::FaultyNode>(mixer);
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        // The maps are filled before the node goes on the bus, so with_mixer and set_faults can
        // find the GUID. Plugging a GUID again replaces its entries.
        m_state->nodes[guid] = node;
        m_state->mixers[guid] = mixer;
    }
    m_state->firewire->plug(node);
    // Waiting for the bus and then the registry lets find_device match the new device right after
    // plug returns.
    m_state->firewire->wait_idle();
    kern::Registry::wait_quiet();
    return guid;
}

void SimulatedKernel::unplug(uint64_t guid)
{
    // The map entries stay, so with_mixer and set_faults still accept the GUID after unplugging.
    m_state->firewire->unplug(guid);
    m_state->firewire->wait_idle();
    kern::Registry::wait_quiet();
}

void SimulatedKernel::with_mixer(uint64_t guid, const std::function<void(sim::SornMixer&)>& action)
{
    std::shared_ptr<sim::SornMixer> mixer;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        // at throws std::out_of_range for a GUID never plugged. The mixer is copied out so the
        // lock is not held while the action runs.
        mixer = m_state->mixers.at(guid);
    }
    m_state->firewire->bus().loop().run_sync([&] { action(*mixer); });
}

void SimulatedKernel::set_faults(uint64_t guid, const fw::FaultKnobs& knobs)
{
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->nodes.at(guid)->set_knobs(knobs);
}

bool SimulatedKernel::is_held(uint64_t guid) const { return m_state->access->is_held(guid); }

zelk::sim::LogChannel& SimulatedKernel::log_standard()
{
    // The log service is made on first use, and the registry is waited on so it is registered
    // before use.
    if (!m_state->log_service) {
        m_state->log_service = zelk::sim::PWBDriverLogService::create();
        kern::Registry::wait_quiet();
    }
    return m_state->log_service->standard();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // done is checked before each 1 ms sleep. Once the deadline has passed, the function returns
    // false without checking again.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace fwuser_test
