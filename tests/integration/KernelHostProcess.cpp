/*
 * Runs zelkfw-kerneld through a shell in a fresh temporary folder that holds its socket, the
 * settings daemon's socket and its log, and waits for its ready line. The host's pid is then taken
 * from the peer credentials of a probe connection to its socket. Every measurement reads the
 * host's entries under /proc by that pid, so each gives -1 (or an empty listing) when the host is
 * gone or never started. The destructor stops the host before it removes the folder.
 */
#include "KernelHostProcess.h"

#include <ipc/Channel.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace testing_support {

namespace {

// Reads the number after "name:"; strtol skips the blanks, so "VmRSS:\t  5120 kB" gives 5120.
// Returns -1 when the file cannot be opened or has no such line.
long status_field(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

} // namespace

KernelHostProcess::KernelHostProcess(const KernelHostProcessOptions& options)
{
    char dir[] = "/tmp/kerneld-host-XXXXXX";
    if (!::mkdtemp(dir))
        return;
    m_dir = dir;
    m_socket = m_dir + "/kernel.sock";
    m_env = { "ZELKFW_KERNEL_SOCKET=" + m_socket, "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };

    // The shell execs the host, so the shell's process becomes the host and any ulimit set before
    // the exec is inherited.
    std::string command = "exec '" ZELKFW_KERNELD "' --mixers '" + options.mixers + "' --log '" + m_dir + "/kernel.log'";
    for (const std::string& argument : options.extra_arguments)
        command += " '" + argument + "'";
    if (options.open_files_limit)
        command = "ulimit -n " + std::to_string(options.open_files_limit) + " && " + command;
    m_child = std::make_unique<ChildProcess>(std::vector<std::string> { "/bin/sh", "-c", command }, m_env);
    // On timeout m_pid stays -1, so started() is false.
    if (!m_child->wait_for_stdout("zelkfw-kerneld: ready", 20s))
        return;
    // The host's own process id, as any client can learn it.
    ipc::Channel probe = ipc::Channel::connect(m_socket);
    ucred credentials {};
    socklen_t size = sizeof(credentials);
    // SO_PEERCRED gives the pid of the process serving the socket; if the probe fails, m_pid stays
    // -1.
    if (probe.valid() && ::getsockopt(probe.fd(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0)
        m_pid = credentials.pid;
}

KernelHostProcess::~KernelHostProcess()
{
    // The host is stopped before the folder goes, since it works in that folder.
    if (m_child)
        m_child->stop(SIGTERM, 20s);
    m_child.reset();
    // Empty only when mkdtemp failed, so nothing was made.
    if (!m_dir.empty())
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
}

long KernelHostProcess::resident_kb() const { return status_field(m_pid, "VmRSS"); }

// Example: most 100, readings 120, 105, 98 give 98 after about 20 ms. At the deadline the last
// reading is returned; a -1 reading ends the wait at once.
long KernelHostProcess::settle(long (KernelHostProcess::*measure)() const, long most,
                               std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    long now = (this->*measure)();
    while (now > most && std::chrono::steady_clock::now() < deadline) {
        // A poll on no descriptors serves as a 10 ms sleep.
        pollfd none {};
        ::poll(&none, 0, 10);
        now = (this->*measure)();
    }
    return now;
}

std::string KernelHostProcess::descriptor_listing() const
{
    const std::string folder = "/proc/" + std::to_string(m_pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds)
        return {};
    std::string listing;
    while (dirent* entry = ::readdir(fds)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        char target[256] = {};
        // readlink writes no terminating zero, so the text is cut to `length`. "?" marks a
        // descriptor closed before it could be read.
        const ssize_t length = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        listing += std::string(entry->d_name) + " -> " + (length > 0 ? std::string(target, size_t(length)) : "?") + "\n";
    }
    ::closedir(fds);
    return listing;
}

long KernelHostProcess::threads() const { return status_field(m_pid, "Threads"); }

// Counts every entry but the dot entries; -1 when the host's folder cannot be opened.
long KernelHostProcess::open_descriptors() const
{
    DIR* fds = ::opendir(("/proc/" + std::to_string(m_pid) + "/fd").c_str());
    if (!fds)
        return -1;
    long count = 0;
    while (dirent* entry = ::readdir(fds))
        count += entry->d_name[0] != '.';
    ::closedir(fds);
    return count;
}

} // namespace testing_support
