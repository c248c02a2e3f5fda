/*
 * Passes at most a burst of lines per window and counts the rest, naming their count on the next
 * line it passes; the window restarts at the first call after it has run out.
 */
#include <ipc/LogRateLimit.h>

#include <ctime>

namespace ipc {

LogRateLimit::LogRateLimit(unsigned burst, uint64_t window_ns)
    : m_burst(burst)
    , m_window_ns(window_ns)
{
}

std::optional<std::string> LogRateLimit::admit(std::string_view line, uint64_t now_ns)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_started || now_ns - m_window_start_ns >= m_window_ns) {
        m_started = true;
        m_window_start_ns = now_ns;
        m_logged = 0;
    }
    if (m_logged >= m_burst) {
        ++m_left_out;
        return std::nullopt;
    }
    ++m_logged;
    std::string text(line);
    // For example, with a burst of 2 and five lines in one window, three are left out and named on
    // the first line of the next window.
    if (m_left_out > 0)
        text += " (" + std::to_string(m_left_out) + " more like it left out)";
    m_left_out = 0;
    return text;
}

std::optional<std::string> LogRateLimit::admit(std::string_view line)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return admit(line, uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec));
}

} // namespace ipc
