#pragma once
// zelkfw-kerneld as a child process serving a socket in a temporary folder of its own, for tests
// that treat it as an outside client would: connect, misbehave, and see it still answer.

#include "ChildProcess.h"

#include <memory>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct KernelHostProcessOptions {
    std::string mixers = "zelk-i";
    unsigned open_files_limit = 0;  // 0: inherited; else the host's RLIMIT_NOFILE
    std::vector<std::string> extra_arguments;
};

class KernelHostProcess {
public:
    // Starts the host and waits until it serves its socket; started() says whether it did.
    explicit KernelHostProcess(const KernelHostProcessOptions& options = {});
    // Stops the host and removes the folder.
    ~KernelHostProcess();

    KernelHostProcess(const KernelHostProcess&) = delete;
    KernelHostProcess& operator=(const KernelHostProcess&) = delete;

    bool started() const { return m_pid > 0; }
    ChildProcess& child() { return *m_child; }
    const std::string& dir() const { return m_dir; }
    const std::string& socket_path() const { return m_socket; }
    const std::vector<std::string>& env() const { return m_env; }
    pid_t pid() const { return m_pid; }

    // The host's resident memory (kB, VmRSS), its open descriptors and threads; -1 when it is gone.
    long resident_kb() const;
    long open_descriptors() const;
    long threads() const;
    // What each open descriptor of the host refers to, one per line, for a failure message.
    std::string descriptor_listing() const;
    // Reads `measure` every 10 ms until it is at most `most` (or `limit` has passed) and returns
    // that reading: a check judges the reading that ended the wait, since the host's threads may
    // hold a little more for a moment at any time.
    long settle(long (KernelHostProcess::*measure)() const, long most, std::chrono::milliseconds limit) const;

private:
    std::string m_dir;
    std::string m_socket;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_child;
    pid_t m_pid = -1;
};

} // namespace testing_support
