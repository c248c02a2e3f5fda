#pragma once
// Listeners, a bus and a system that record what reaches them, with the thread it came on, and
// waits on those records with a limit.

#include <TheSystemBase.h>
#include <bus_listener.h>
#include <device_listener.h>
#include <event_bus.h>
#include <event_device.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kit_test {

using namespace std::chrono_literals;

// What happened, in order, and on which threads.
class event_log {
public:
    void add(const std::string& event)
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_events.push_back(event);
            m_threads.insert(std::this_thread::get_id());
        }
        m_changed.notify_all();
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }
    std::size_t count(const std::string& event) const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        std::size_t n = 0;
        for (const std::string& e : m_events)
            n += e == event;
        return n;
    }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_threads;
    }
    // Waits until `event` has come at least `n` times; false on the limit.
    bool wait_for(const std::string& event, std::size_t n = 1, std::chrono::milliseconds limit = 20s) const
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, limit, [&] {
            std::size_t seen = 0;
            for (const std::string& e : m_events)
                seen += e == event;
            return seen >= n;
        });
    }
    void clear()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_events.clear();
        m_threads.clear();
    }

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::set<std::thread::id> m_threads;
};

// Waits (polling, without a run loop) until `done` holds; false on the limit.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class recording_bus_listener : public bus_listener {
public:
    explicit recording_bus_listener(event_log& log) : m_log(log) {}
    ~recording_bus_listener() override
    {
        // Detached before the log goes (the root's destructor would do it too late).
        if (auto followed = bus())
            followed->detach(this);
    }
    void mount(krel::sorn::reference<event_bus> bus) override
    {
        bus_listener::mount(bus);
        m_log.add("mount");
    }
    void unmount() override
    {
        bus_listener::unmount();
        m_log.add("unmount");
    }
    void update_clock() override { m_log.add("clock"); }
    void update_clock_caps() override { m_log.add("clock_caps"); }
    void update_sync() override { m_log.add("sync"); }
    void update_sync_names() override { m_log.add("sync_names"); }
    void update_sync_caps() override { m_log.add("sync_caps"); }
    void update_master() override { m_log.add("master"); }
    void update_op_mode() override { m_log.add("op_mode"); }
    void update_devicelist() override { m_log.add("devicelist"); }
    void update_devices() override { m_log.add("devices"); }

private:
    event_log& m_log;
};

class recording_device_listener : public device_listener {
public:
    explicit recording_device_listener(event_log& log) : m_log(log) {}
    ~recording_device_listener() override
    {
        if (auto followed = device())
            followed->detach(this);
    }
    void mount(krel::sorn::reference<event_device> device) override
    {
        device_listener::mount(device);
        m_log.add("mount");
    }
    void unmount() override
    {
        device_listener::unmount();
        m_log.add("unmount");
    }
    void update_nickname() override { m_log.add("nickname"); }
    void update_idx() override { m_log.add("idx"); }
    void update_state() override { m_log.add("state"); }
    void update_clock() override { m_log.add("clock"); }
    void update_rx() override { m_log.add("rx"); }
    void update_tx() override { m_log.add("tx"); }
    void update_rx_locked() override { m_log.add("rx_locked"); }
    void update_tx_locked() override { m_log.add("tx_locked"); }
    void update_locked() override { m_log.add("locked"); }
    void update_user(krel::sorn::DEVICE_NOTIFICATION bits) override { m_log.add("user " + std::to_string(bits)); }
    void firmware_progress(krel::uint32 percent, krel::sorn::FL_OP_ENUM op) const override
    {
        m_log.add("progress " + std::to_string(percent) + " " + std::to_string(op));
    }

private:
    event_log& m_log;
};

// Where the recording bus and system of the running test write (the system makes its buses by
// default construction, so they find the log here).
struct recorder_logs {
    event_log bus;    // ready_clear / ready_set of every bus
    event_log system; // "bus changed"
    // Makes every new bus fail its `open` with this exception, when set.
    std::function<void()> open_failure;
    // Called once, by the next ready_set of any bus after the flag is set (on the thread that
    // sets it, with base_lock held), then dropped. Set with base_lock held.
    std::function<void()> after_ready_set;
};
recorder_logs& logs();

class recording_bus : public event_bus {
public:
    void open() override
    {
        if (logs().open_failure)
            logs().open_failure();
        event_bus::open();
    }
    void ready_clear() override
    {
        logs().bus.add("ready_clear");
        event_bus::ready_clear();
    }
    void fetch_devices() override
    {
        logs().bus.add("fetch_devices");
        event_bus::fetch_devices();
    }
    void ready_set() override
    {
        logs().bus.add("ready_set");
        event_bus::ready_set();
        if (auto hook = std::exchange(logs().after_ready_set, nullptr))
            hook();
    }
};

class recording_system : public TheSystemBase {
public:
    event_bus* new_bus() const override { return new recording_bus(); }
    void close() override
    {
        logs().system.add("close");
        TheSystemBase::close();
    }

protected:
    void bus_changed() override { logs().system.add("bus changed"); }
};

} // namespace kit_test
