#pragma once
// A test's own world for running the programs as a user does: a temporary folder, the
// environment that points every program at a kernel host socket in it (and at a home,
// configuration and runtime folder in it), and, when asked for, that kernel host as a child
// process.

#include "ChildProcess.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ProgramSandbox {
public:
    // Creates /tmp/<prefix>-XXXXXX; ok() says whether it could.
    explicit ProgramSandbox(const std::string& prefix);
    // Stops the kernel host and removes the folder.
    ~ProgramSandbox();
    ProgramSandbox(const ProgramSandbox&) = delete;
    ProgramSandbox& operator=(const ProgramSandbox&) = delete;

    bool ok() const { return !m_dir.empty(); }
    const std::string& dir() const { return m_dir; }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    const std::string& socket() const { return m_socket; }
    const std::vector<std::string>& env() const { return m_env; }

    // Starts zelkfw-kerneld with the mixers of `mixers` on the sandbox's socket, in place of one
    // started before. False when it does not serve it within 20 s (what it said is in *why).
    bool start_host(const std::string& mixers, std::string* why);
    ChildProcess& host() { return *m_host; }

    // Runs `argv` in the sandbox's environment to its end (at most `limit`).
    RunResult run(const std::vector<std::string>& argv,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

private:
    std::string m_dir;
    std::string m_socket;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
};

} // namespace testing_support
