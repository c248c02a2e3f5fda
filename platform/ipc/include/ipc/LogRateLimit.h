#pragma once
// How a program logs a fault that a peer can repeat at will (a client breaking its queues,
// connecting past the cap, never reading): the first lines of a burst are logged, the rest of the
// burst are only counted, and the first line logged after the burst says how many were left out.
// One limiter per kind of line, kept as long as the program (a static at the place that logs).
//
// Threads: any; admit() takes the limiter's own lock and never blocks on anything else.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

class LogRateLimit {
public:
    // Lines of this kind logged by default in one window, and the window's length.
    static constexpr unsigned kBurst = 5;
    static constexpr uint64_t kWindowNs = 10'000'000'000ull;

    explicit LogRateLimit(unsigned burst = kBurst, uint64_t window_ns = kWindowNs);

    // What to log for `line` now (CLOCK_MONOTONIC, `now_ns`): the line itself, with
    // " (N more like it left out)" after it when lines were left out before it; nothing when it
    // is left out.
    std::optional<std::string> admit(std::string_view line, uint64_t now_ns);
    // The same at the current time.
    std::optional<std::string> admit(std::string_view line);

private:
    const unsigned m_burst;
    const uint64_t m_window_ns;
    std::mutex m_lock;
    bool m_started = false;
    uint64_t m_window_start_ns = 0;
    unsigned m_logged = 0;       // in the current window
    uint64_t m_left_out = 0;     // since the last line logged
};

} // namespace ipc
