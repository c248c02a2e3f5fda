/*
 * Hosts the kernel with the driver inside the test process and drives simulated mixers on its
 * FireWire bus. start brings the host up on a socket in a temporary folder. plug and unplug add
 * and remove a mixer behind a fault node and wait until the bus and the registry are quiet. The
 * query and EAP calls find the mixer by GUID under State's lock, then run their work on the bus
 * loop's thread through run_sync and wait for it.
 */
#include "KitKernel.h"

#include <KernelHost.h>
#include <SornInterfaceDevice.h>
#include <ZelkFireWirePersonalities.h>
#include <firewire/SimulatedFireWire.h>
#include <IOKit/IOService.h>
#include <kern/Registry.h>
#include <libkern/c++/OSIterator.h>
#include <sim/mixer/MixerFactory.h>
#include <sim/mixer/SornMixer.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kit_test {

const std::string& kernel_socket_path()
{
    // Built once per process on first use: it makes the folder and sets both socket variables,
    // overwriting earlier values.
    static const std::string path = [] {
        char folder[] = "/tmp/zelk-kitbus-XXXXXX";
        std::string dir = ::mkdtemp(folder);
        ::setenv("ZELKFW_KERNEL_SOCKET", (dir + "/kernel.sock").c_str(), 1);
        ::setenv("ZELKFW_SETTINGSD_SOCKET", (dir + "/settingsd.sock").c_str(), 1);
        return dir + "/kernel.sock";
    }();
    return path;
}

// Points the libraries at the test socket before any test runs.
[[maybe_unused]] static const bool g_path_set = !kernel_socket_path().empty();

// The lock guards only the two maps; calls into the host and the bus are made without it.
struct KitKernel::State {
    std::unique_ptr<kerneld::KernelHost> host;
    std::mutex lock;
    std::map<uint64_t, std::shared_ptr<sim::SornMixer>> mixers;
    std::map<uint64_t, std::shared_ptr<fw::FaultyNode>> nodes;
};

namespace {

uint32_t next_serial()
{
    // Shared by every KitKernel in the process, so each plugged mixer gets a fresh serial: 0x501,
    // then 0x502, and so on.
    static std::atomic<uint32_t> serial { 0x500 };
    return ++serial;
}

} // namespace

std::unique_ptr<KitKernel> KitKernel::start(std::string& error)
{
    kerneld::KernelHostOptions options;
    options.socket_path = kernel_socket_path();
    // dir is everything before the last slash, the folder that kernel_socket_path created, so the
    // settings socket sits beside the kernel socket.
    const std::string dir = options.socket_path.substr(0, options.socket_path.rfind('/'));
    options.settings_daemon_path = dir + "/settingsd.sock";
    std::unique_ptr<KitKernel> kernel(new KitKernel());
    kernel->m_state = std::make_unique<State>();
    kernel->m_state->host = kerneld::KernelHost::start(options, error);
    // The partly built kernel is destroyed here; its destructor then finds no mixers and resets a
    // null host.
    if (!kernel->m_state->host)
        return nullptr;
    return kernel;
}

KitKernel::~KitKernel()
{
    // The mixers are moved out under the lock and unplugged without it, because unplug takes the
    // lock itself. The host goes last, so the bus still exists for those unplugs.
    std::map<uint64_t, std::shared_ptr<sim::SornMixer>> mixers;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        mixers.swap(m_state->mixers);
    }
    for (const auto& entry : mixers)
        unplug(entry.first);
    m_state->host.reset();
}

uint64_t KitKernel::plug(mixer_kind product, const sim::MixerKnobs& knobs)
{
    std::shared_ptr<sim::SornMixer> mixer = sim::make_mixer(
        product == mixer_kind::zelk_i ? sim::Product::zelk_i_mixer : sim::Product::zelk_quennet, next_serial(), knobs);
    const uint64_t guid = mixer->guid();
    auto node = std::make_shared<fw::FaultyNode>(mixer);
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        m_state->mixers[guid] = mixer;
        m_state->nodes[guid] = node;
    }
    fw::SimulatedFireWire& firewire = m_state->host->firewire();
    // The maps are filled before the mixer is plugged, and the two waits make sure the driver has
    // seen its unit before the GUID is returned.
    firewire.plug(node);
    firewire.wait_idle();
    kern::Registry::wait_quiet();
    return guid;
}

void KitKernel::unplug(uint64_t guid)
{
    fw::SimulatedFireWire& firewire = m_state->host->firewire();
    firewire.unplug(guid);
    firewire.wait_idle();
    kern::Registry::wait_quiet();
    // The maps drop the mixer only after the bus and the registry have settled on its removal.
    std::lock_guard<std::mutex> hold(m_state->lock);
    m_state->mixers.erase(guid);
    m_state->nodes.erase(guid);
}

void KitKernel::set_faults(uint64_t guid, const fw::FaultKnobs& knobs)
{
    std::lock_guard<std::mutex> hold(m_state->lock);
    // at throws std::out_of_range for a GUID that is not plugged; the lookups below behave the
    // same way.
    m_state->nodes.at(guid)->set_knobs(knobs);
}

void KitKernel::with_mixer(uint64_t guid, const std::function<void(sim::SornMixer&)>& action)
{
    std::shared_ptr<sim::SornMixer> mixer;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        // The shared_ptr copy keeps the mixer alive after the lock is released, even if it is
        // unplugged meanwhile; run_sync blocks until the action has run, so capturing by reference
        // is sound.
        mixer = m_state->mixers.at(guid);
    }
    m_state->host->firewire().bus().loop().run_sync([&] { action(*mixer); });
}

void KitKernel::bus_reset()
{
    fw::SimulatedFireWire& firewire = m_state->host->firewire();
    firewire.bus_reset();
    firewire.wait_idle();
}

bool KitKernel::interface_ready() const
{
    ZelkFireWire* driver = gpZelkFireWire.load();
    // The pointer is null between unload_driver and load_driver.
    return driver != nullptr && driver->InterfaceReady() == 1;
}

bool KitKernel::notify(uint64_t guid, uint32_t bits)
{
    std::shared_ptr<sim::SornMixer> mixer;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        mixer = m_state->mixers.at(guid);
    }
    bool sent = false;
    m_state->host->firewire().bus().loop().run_sync([&] { sent = mixer->send_notification(bits); });
    return sent;
}

std::string KitKernel::mixer_nickname(uint64_t guid)
{
    std::shared_ptr<sim::SornMixer> mixer;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        mixer = m_state->mixers.at(guid);
    }
    std::string name;
    m_state->host->firewire().bus().loop().run_sync([&] { name = mixer->nickname(); });
    return name;
}

uint64_t KitKernel::mixer_owner(uint64_t guid)
{
    std::shared_ptr<sim::SornMixer> mixer;
    {
        std::lock_guard<std::mutex> hold(m_state->lock);
        mixer = m_state->mixers.at(guid);
    }
    uint64_t owner = 0;
    m_state->host->firewire().bus().loop().run_sync([&] { owner = mixer->owner(); });
    return owner;
}

namespace {

template <typename F>
void on_eap(KitKernel::State& state, kerneld::KernelHost& host, uint64_t guid, F&& f)
{
    std::shared_ptr<sim::SornMixer> mixer;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        mixer = state.mixers.at(guid);
    }
    // The EAP accessors all share this: copy the mixer out under the lock, then call f with its
    // EAP space on the bus thread.
    host.firewire().bus().loop().run_sync([&] { f(*mixer->eap()); });
}

} // namespace

std::vector<uint32_t> KitKernel::eap_row(uint64_t guid, uint32_t output)
{
    std::vector<uint32_t> row;
    on_eap(*m_state, *m_state->host, guid, [&](sim::EapSpace& eap) {
        // One coefficient per mixer input, in input order.
        for (uint32_t input = 0; input < sim::eap::kMixerInputs; ++input)
            row.push_back(eap.coefficient(input, output));
    });
    return row;
}

std::vector<uint32_t> KitKernel::eap_router(uint64_t guid, uint32_t rate_mode)
{
    std::vector<uint32_t> block;
    on_eap(*m_state, *m_state->host, guid, [&](sim::EapSpace& eap) { block = eap.router(rate_mode); });
    return block;
}

std::vector<uint32_t> KitKernel::eap_stream_config(uint64_t guid, uint32_t rate_mode)
{
    std::vector<uint32_t> block;
    on_eap(*m_state, *m_state->host, guid, [&](sim::EapSpace& eap) { block = eap.stream_config(rate_mode); });
    return block;
}

void KitKernel::eap_set_peak(uint64_t guid, uint32_t entry, uint32_t level)
{
    on_eap(*m_state, *m_state->host, guid, [&](sim::EapSpace& eap) { eap.set_peak(entry, level); });
}

void KitKernel::eap_set_saturation(uint64_t guid, uint32_t bits)
{
    on_eap(*m_state, *m_state->host, guid, [&](sim::EapSpace& eap) { eap.set_saturation(bits); });
}

void KitKernel::unload_driver()
{
    // Forgotten, so that the personality can be offered again.
    ZelkFireWireUnload();
}

void KitKernel::load_driver(const std::function<void()>& before_units)
{
    // Without a hook, both personalities are registered at once. With one, the driver personality
    // comes first, then the hook runs, then the unit personality hands the mixers over, with the
    // registry settled at each step.
    if (!before_units) {
        ZelkFireWireRegisterPersonalities();
        kern::Registry::wait_quiet();
        return;
    }
    ZelkFireWireRegisterDriverPersonality();
    kern::Registry::wait_quiet();
    before_units();
    ZelkFireWireRegisterUnitPersonality();
    kern::Registry::wait_quiet();
}

std::size_t KitKernel::unit_drivers() const
{
    OSDictionary* matching = IOService::serviceMatching("ZelkFireWireAudio");
    OSIterator* found = IOService::getMatchingServices(matching);
    matching->release();
    std::size_t count = 0;
    // A null iterator gives a count of 0.
    while (OSObject* object = found ? found->getNextObject() : nullptr) {
        auto* unit = OSDynamicCast(IOService, object);
        // Only units that are not inactive count; the bool adds 0 or 1.
        count += unit && !unit->isInactive();
    }
    if (found)
        found->release();
    return count;
}

bool KitKernel::driver_loaded() const { return gpZelkFireWire.load() != nullptr; }

} // namespace kit_test
