/*
 * Routes kernel log text to stderr and to registered sinks under one process-wide mutex, so lines
 * from different threads never interleave and the sink list never changes mid-line. IOLog formats
 * its arguments, splits the text at newlines and emits each piece. LogCapture keeps lines in
 * memory for counting and waiting, and LogFileSink appends timestamped lines to a file. Sinks
 * register on construction and unregister on destruction. Each log_line runs with the log mutex
 * held, so logging from inside a sink would try to lock it again.
 */
#include <kern/Log.h>

#include <IOKit/IOLib.h>
#include <zelk/files/GuardedWriter.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace kern {
namespace {

struct LogState {
    std::mutex lock; // serialises lines and guards sinks
    std::vector<LogSink*> sinks;
    std::atomic<bool> to_stderr{true};
};

LogState& log_state()
{
    static LogState* const state = new LogState; // never destroyed: threads may log at exit
    return *state;
}

void emit_line(LogState& state, std::string_view line)
{
    // The flag is atomic, so set_log_to_stderr changes it without taking the log lock.
    if (state.to_stderr.load())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    // The caller holds state.lock. Sinks receive each line in their registration order.
    for (LogSink* sink : state.sinks)
        sink->log_line(line);
}

} // namespace

void add_log_sink(LogSink* sink)
{
    LogState& state = log_state();
    std::lock_guard guard(state.lock);
    state.sinks.push_back(sink);
}

void remove_log_sink(LogSink* sink)
{
    LogState& state = log_state();
    std::lock_guard guard(state.lock);
    // Erase-remove drops every copy of the pointer, so a sink added twice leaves in one call.
    state.sinks.erase(std::remove(state.sinks.begin(), state.sinks.end(), sink), state.sinks.end());
}

void set_log_to_stderr(bool on)
{
    log_state().to_stderr.store(on);
}

// ---- LogCapture -------------------------------------------------------------------------------

LogCapture::LogCapture()
{
    // Registration happens in the body, after m_lock and m_lines exist.
    add_log_sink(this);
}

LogCapture::~LogCapture()
{
    remove_log_sink(this);
}

void LogCapture::log_line(std::string_view line)
{
    std::lock_guard guard(m_lock);
    m_lines.emplace_back(line);
    // Wakes every wait_for caller, which rescans all captured lines.
    m_changed.notify_all();
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard guard(m_lock);
    return m_lines;
}

size_t LogCapture::count(std::string_view text) const
{
    std::lock_guard guard(m_lock);
    // Counts matching lines, not matches: a line "ab ab" searched for "ab" counts once.
    return static_cast<size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos;
    }));
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds limit) const
{
    std::unique_lock guard(m_lock);
    // The predicate runs before any wait, so a line captured earlier returns true at once. The
    // result is false only when the limit passes with no match.
    return m_changed.wait_for(guard, limit, [&] {
        return std::any_of(m_lines.begin(), m_lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
}

void LogCapture::clear()
{
    std::lock_guard guard(m_lock);
    m_lines.clear();
}

// ---- LogFileSink ------------------------------------------------------------------------------

LogFileSink::LogFileSink(const std::string& path)
    : m_path(path)
{
    // Only a regular file (or a new one), opened without blocking: never a FIFO or a device.
    const zelk::files::Appending log = zelk::files::open_for_appending(path, 0666);
    // If fdopen fails, no FILE owns the descriptor, so it is closed here.
    if (log.fd >= 0 && !(m_file = ::fdopen(log.fd, "a")))
        ::close(log.fd);
    // The sink registers only when the file is open. Otherwise m_open_error keeps the reason: the
    // opener's error when no descriptor came back, or else fdopen's errno.
    if (m_file)
        add_log_sink(this);
    else
        m_open_error = log.fd < 0 ? log.error : std::strerror(errno);
}

LogFileSink::~LogFileSink()
{
    if (m_file) {
        // Unregistering before fclose means no later line can reach the closed FILE.
        remove_log_sink(this);
        std::fclose(m_file);
    }
}

void LogFileSink::log_line(std::string_view line)
{
    // Local wall-clock time to the millisecond: the file is read beside other logs of the system.
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm local {};
    ::localtime_r(&now.tv_sec, &local);
    char stamp[32];
    const size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // errno is cleared so a failure that sets no errno is reported as EIO below.
    errno = 0;
    // Milliseconds are nanoseconds divided by a million: tv_nsec 123456789 prints ".123". Flushing
    // each line sends it to the file at once.
    const bool written = std::fprintf(m_file, "%.*s.%03ld %.*s\n", static_cast<int>(length), stamp,
                                      now.tv_nsec / 1000000, static_cast<int>(line.size()), line.data()) >= 0
        && std::fflush(m_file) == 0;
    // A full disk or a file-size limit: said once; the lines still reach the other sinks.
    if (!written && !m_write_failed) {
        m_write_failed = true;
        std::fprintf(stderr, "%s: cannot write the log %s: %s\n", program_invocation_short_name, m_path.c_str(),
                     std::strerror(errno ? errno : EIO));
    }
}

} // namespace kern

// One call may hold several lines; a text without a final newline is still one line.
void IOLog(const char* format, ...)
{
    char small[512];
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    // vsnprintf returns the full length even when it truncates. args is used up by this call, so
    // the second pass needs the copy.
    int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string text;
    // A negative length means formatting failed, and nothing is logged.
    if (length < 0) {
        va_end(copy);
        return;
    }
    if (static_cast<size_t>(length) < sizeof small) {
        text.assign(small, static_cast<size_t>(length));
    } else {
        // For example, a 700-character text is formatted into 701 bytes to leave room for the
        // terminator, then trimmed back to 700.
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, copy);
        text.resize(static_cast<size_t>(length));
    }
    va_end(copy);

    kern::LogState& state = kern::log_state();
    std::lock_guard guard(state.lock);
    std::string_view rest(text);
    // "a\nb\n" emits "a" and "b"; "a\n\nb" emits "a", an empty line, then "b"; an empty text emits
    // nothing.
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            kern::emit_line(state, rest);
            break;
        }
        kern::emit_line(state, rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
}
