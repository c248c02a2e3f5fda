#pragma once
// The simulator-control commands of zelkfw-sim, run against the kernel host's bus.
// Any thread; commands are serialised.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fw {
class FaultyNode;
class SimulatedFireWire;
}
namespace sim {
class SornMixer;
}

namespace kerneld {

class SimControl {
public:
    explicit SimControl(fw::SimulatedFireWire& firewire);

    struct Result {
        bool ok = true;
        std::string text;
    };

    // One command, as the words zelkfw-sim was given.
    Result run(const std::vector<std::string>& words);

    // Plugs a mixer of `product` ("zelk-i", "quennet", "zelk-i+loopback",
    // "zelk-i+loopback+dual-wire", ...). Returns its GUID, or 0 with `error` set.
    uint64_t plug(const std::string& product, std::string& error);

private:
    struct Plugged {
        std::shared_ptr<sim::SornMixer> mixer;
        std::shared_ptr<fw::FaultyNode> node;   // the mixer behind its fault decorator
    };

    Result list();
    Result unplug(const std::string& guid_text);
    Result fault(const std::vector<std::string>& words);
    Result notify(const std::vector<std::string>& words);
    Result isoch();
    Plugged* find(const std::string& guid_text, uint64_t& guid);

    fw::SimulatedFireWire& m_firewire;
    std::mutex m_lock;
    std::map<uint64_t, Plugged> m_plugged;
    uint32_t m_next_serial = 1;
};

} // namespace kerneld
