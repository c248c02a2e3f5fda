#pragma once
// A program run as a child process for a test, with its standard output and error captured.

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    // Where the child's standard input comes from: nothing, or a pipe the test writes to.
    enum class Input { Null, Pipe };
    // The child in this process's session, or in a session (and process group) of its own, as a
    // terminal starts a shell: a signal to the group then reaches it and all it starts.
    enum class Session { Inherit, Own };

    // Starts `argv` with `env_overrides` ("NAME=value") added to this process's environment. The
    // child starts as a user's shell starts a program: no signal blocked, each at its default
    // action.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides = {},
                 Input input = Input::Null, Session session = Session::Inherit);
    // Kills the child if it still runs.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    // Reads output until a line of standard output (or error) contains `text`, or `limit` passes.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit);
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit);
    // Reads output until `done` (given the standard output so far) holds, or `limit` passes.
    bool wait_for_stdout_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);

    // Sends `signal` and waits (at most `limit`) for the exit. Returns the exit status, or -1.
    int stop(int signal, std::chrono::milliseconds limit);
    // Waits for the child to end by itself; returns its exit status, or -1 after `limit`.
    int wait(std::chrono::milliseconds limit);

    // With Input::Pipe: writes `text` to the child's standard input (false when it cannot), and
    // closes it (end of input).
    bool write_input(const std::string& text);
    void close_input();

    // The most memory the child held (its resident high-water mark, in KiB), once it has ended.
    long high_water_kib() const { return m_high_water_kib; }

    const std::string& out() const { return m_out; }
    const std::string& err() const { return m_err; }

private:
    // Reads whatever is available within `limit`; false when both pipes are closed.
    bool pump(std::chrono::milliseconds limit);

    pid_t m_pid = -1;
    int m_out_fd = -1;
    int m_err_fd = -1;
    int m_in_fd = -1;
    std::string m_out;
    std::string m_err;
    int m_status = -1;
    long m_high_water_kib = -1;
};

// Runs a program to its end (at most `limit`); returns its exit status and output.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env_overrides = {});

// The full path of a program found on PATH (children are started without a search); the name
// itself when none is found.
std::string program_on_path(const std::string& name);

} // namespace testing_support
