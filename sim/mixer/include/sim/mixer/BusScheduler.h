#pragma once
// Delayed steps of one device window on the bus clock. A step scheduled during one attachment
// runs only if the window is still attached to that same attachment when the bus runs it, so
// steps left over from before a detach (or for a destroyed window) do nothing.
//
// Bus thread only. Owned by the window class that schedules.

#include <firewire/NodeDevice.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace sim {

class BusScheduler {
public:
    void attach(fw::BusPort& port);
    void detach();

    bool attached() const { return m_port != nullptr; }
    // The port while attached; null otherwise.
    fw::BusPort* port() const { return m_port; }
    uint64_t now_ns() const;

    // Runs `step` after `delay_ms` on the bus clock; does nothing while detached.
    void after_ms(uint64_t delay_ms, std::function<void()> step);

private:
    fw::BusPort* m_port = nullptr;
    std::shared_ptr<char> m_attachment;
};

} // namespace sim
