#pragma once
// Where IOLog lines go: standard error (unless turned off) and every registered sink.
// Sinks are called on the thread that logs, one line at a time (without the trailing newline),
// with the log's lock held: a sink must not log or block.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kern {

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void log_line(std::string_view line) = 0;
};

void add_log_sink(LogSink* sink);
void remove_log_sink(LogSink* sink);
void set_log_to_stderr(bool on);

// Collects lines for a test while it lives.
class LogCapture final : public LogSink {
public:
    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void log_line(std::string_view line) override;

    std::vector<std::string> lines() const;
    // Lines containing `text`.
    size_t count(std::string_view text) const;
    bool contains(std::string_view text) const { return count(text) > 0; }
    // Waits (real time, at most `limit`) for a line containing `text`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    void clear();

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Appends each line to a file (the daemon's --log FILE), flushed per line, after a time stamp of
// local time ("2026-12-14 21:54:27.123 "). Registered as a sink while it lives.
class LogFileSink final : public LogSink {
public:
    // is_open() tells whether the file could be opened.
    explicit LogFileSink(const std::string& path);
    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

    bool is_open() const { return m_file != nullptr; }
    // Why it could not be opened (a FIFO, a folder or a device at the path, ...).
    const std::string& open_error() const { return m_open_error; }
    void log_line(std::string_view line) override;

private:
    std::FILE* m_file = nullptr;
    std::string m_path;
    std::string m_open_error;
    bool m_write_failed = false; // said once
};

} // namespace kern
